#pragma once
// A plain INI file: [SECTION] headers and KEY=VALUE lines. Section and key names are matched
// without regard to case; writing a key keeps every other line of the file as it was.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class IniFile {
public:
    static IniFile Load(const std::string& path);  // a missing file reads as empty
    static IniFile Parse(std::string_view text);

    std::optional<std::string> Get(std::string_view section, std::string_view key) const;
    std::string Read(std::string_view section, std::string_view key) const {
        return Get(section, key).value_or(std::string());
    }
    void Write(std::string_view section, std::string_view key, std::string_view value);

    std::string Text() const;
    // Written to a temporary file beside it and renamed, so a crash never leaves half a file.
    void Save(const std::string& path, unsigned mode = 0600) const;

private:
    std::vector<std::string> lines_;
};
