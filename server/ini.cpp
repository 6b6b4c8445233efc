/*
 * Keeps an INI text as a plain list of lines and interprets them afresh on each lookup. Parse
 * fills the list, Get and Write scan it with the same two line readers, and Write replaces or
 * inserts a single line, which is how comments, blank lines and order survive an edit. Changes
 * stay in memory until Save writes the joined text out.
 */
#include "server/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "server/error.h"
#include "server/text.h"

namespace {
// The section name of a "[NAME]" line, else nothing.
std::optional<std::string> SectionOf(const std::string& line) {
    std::string t = Trim(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return Trim(t.substr(1, t.size() - 2));
    return std::nullopt;
}
// The key is trimmed but the value is not, and only the first '=' splits: "A = b=c" gives key "A"
// and value " b=c".
bool KeyOf(const std::string& line, std::string& key, std::string& value) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') return false;
    auto eq = t.find('=');
    if (eq == std::string::npos) return false;
    key = Trim(t.substr(0, eq));
    value = t.substr(eq + 1);
    return true;
}
}  // namespace

IniFile IniFile::Parse(std::string_view text) {
    IniFile f;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            // The carriage return of a CRLF ending is dropped here and Text ends lines with LF
            // alone, so a CRLF file changes its line endings when saved.
            if (!cur.empty() && cur.back() == '\r') cur.pop_back();
            f.lines_.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // A last line without a newline still counts; a text ending in a newline adds no extra empty
    // line.
    if (!cur.empty()) {
        if (cur.back() == '\r') cur.pop_back();
        f.lines_.push_back(cur);
    }
    return f;
}

IniFile IniFile::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return Parse(ss.str());
}

std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
    bool inSection = false;
    std::string k, v;
    for (const auto& line : lines_) {
        // The first match wins. A section that appears twice is searched in both places, as a
        // later header of the same name turns inSection on again.
        if (auto s = SectionOf(line)) {
            inSection = EqualsNoCase(*s, section);
        } else if (inSection && KeyOf(line, k, v) && EqualsNoCase(k, key)) {
            return v;
        }
    }
    return std::nullopt;
}

void IniFile::Write(std::string_view section, std::string_view key, std::string_view value) {
    std::string entry = std::string(key) + "=" + std::string(value);
    bool inSection = false;
    std::size_t sectionEnd = lines_.size();
    bool found = false;
    std::string k, v;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (auto s = SectionOf(lines_[i])) {
            // The next header ends the search, even if the section appears again further down. A
            // key added to the first occurrence is the one Get then finds.
            if (inSection) {
                sectionEnd = i;
                break;
            }
            inSection = EqualsNoCase(*s, section);
            if (inSection) found = true;
        } else if (inSection && KeyOf(lines_[i], k, v) && EqualsNoCase(k, key)) {
            lines_[i] = entry;
            return;
        }
    }
    if (!found) {
        // Sets the new section apart with one blank line, unless the text is empty or already ends
        // in one.
        if (!lines_.empty() && !Trim(lines_.back()).empty()) lines_.emplace_back();
        std::string header = "[";
        header += section;
        header += ']';
        lines_.push_back(std::move(header));
        lines_.push_back(entry);
        return;
    }
    // Insert after the last non-blank line of the section.
    std::size_t at = sectionEnd;
    while (at > 0 && Trim(lines_[at - 1]).empty()) --at;
    // Blank lines before the next header stay below the new entry. The section's own header is not
    // blank, so the search above cannot pass it.
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), entry);
}

std::string IniFile::Text() const {
    std::string out;
    for (const auto& l : lines_) {
        out += l;
        out += "\n";
    }
    return out;
}

void IniFile::Save(const std::string& path, unsigned mode) const {
    std::string tmp = path + ".tmp";
    // The mode, less the umask, counts only when this call creates the file. The rename then gives
    // the target this file's permissions, not those it had before.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) throw Error("EFCreateError", "Cannot create file \"" + path + "\". " + std::strerror(errno));
    std::string text = Text();
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // A write may take only part of the data, so the loop goes on from where it stopped.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, as close and unlink may overwrite errno.
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw Error("EWriteError", "Cannot write file \"" + path + "\". " + std::strerror(e));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    // The temporary file lies in the same directory, so the rename replaces the target in one
    // step; until then the old file is untouched.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        throw Error("EWriteError", "Cannot write file \"" + path + "\". " + std::strerror(e));
    }
}
