// libFuzzer target: the configuration file. The input is the text of DOZADENFCE.INI: it loads as
// the server loads it at start-up (a value that is not a number where one is needed is an
// EConvertError, nothing worse), and writing a key, as the set-up window does, keeps every other
// key's value and reads back after the file is written out and parsed again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/config.h"
#include "server/error.h"
#include "server/ini.h"

namespace {
struct Key {
    const char* section;
    const char* name;
};
constexpr Key kKeys[] = {
    {kIniSection, "PARAM01"},          {kIniSection, "PARAM02"},         {kIniSection, "PARAM05"},
    {kIniInstallSection, "DB_USER"},   {kIniInstallSection, "DB_PORT"},  {kIniInstallSection, "API_PASSWORD"},
    {kIniInstallSection, "WORKERS"},   {kIniInstallSection, "TRUSTED_PROXIES"},
};

[[noreturn]] void Fail(const char* what, const Key& k) {
    std::fprintf(stderr, "%s: [%s] %s\n", what, k.section, k.name);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Start-up reading of the file.
    IniFile ini = IniFile::Parse(text);
    ConfiguracaoConexao = {};
    Settings = {};
    try {
        LoadConfiguration(ini);
    } catch (const EConvertError&) {
    }

    // Writing one key keeps the others, and survives writing the file out and reading it again.
    const Key written{kIniSection, "PARAM05"};
    std::string before[std::size(kKeys)];
    for (std::size_t i = 0; i < std::size(kKeys); ++i) before[i] = ini.Get(kKeys[i].section, kKeys[i].name).value_or("\x01");
    ini.Write(written.section, written.name, "8170");
    const IniFile reread = IniFile::Parse(ini.Text());
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
        const Key& k = kKeys[i];
        const bool isWritten = std::string_view(k.name) == written.name;
        const std::string now = ini.Get(k.section, k.name).value_or("\x01");
        if (isWritten && now != "8170") Fail("the written key does not read back", k);
        if (!isWritten && now != before[i]) Fail("a key changed by writing another", k);
        if (reread.Get(k.section, k.name).value_or("\x01") != now) Fail("a key changed by a write and a read", k);
    }
    return 0;
}
