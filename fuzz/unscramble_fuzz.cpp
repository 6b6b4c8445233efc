// libFuzzer target: the unscrambler of the configuration values. Any text either unscrambles or
// is an EConvertError (not hexadecimal); and a text of characters 1 to 254 (what the scrambled
// form can hold) scrambles and unscrambles back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/error.h"
#include "server/helpers.h"
#include "server/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        CriptografarTexto("D", text);
    } catch (const EConvertError&) {
    }

    std::u16string plain16;
    for (std::size_t i = 0; i < size; ++i) plain16.push_back(static_cast<char16_t>(data[i] % 254 + 1));
    const std::string plain = Utf16ToUtf8(plain16);
    const std::string scrambled = CriptografarTexto("C", plain);
    if (CriptografarTexto("D", scrambled) != plain) {
        std::fprintf(stderr, "\"%s\" scrambled as %s does not come back\n", plain.c_str(), scrambled.c_str());
        std::abort();
    }
    return 0;
}
