#include "mount_table.h"

#include "linux_files.h"

#include <optional>
#include <unordered_set>
#include <utility>

namespace tamo::storage {

namespace {

using files::parseDecimal;

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// True when a comma-separated option list holds `option` as one of its items.
bool hasOption(std::string_view options, std::string_view option)
{
    while (!options.empty()) {
        const std::size_t comma = options.find(',');
        if (options.substr(0, comma) == option)
            return true;
        if (comma == std::string_view::npos)
            break;
        options.remove_prefix(comma + 1);
    }
    return false;
}

// Whether a mount at `above` covers the folder `path`: the same folder, or a folder above it.
bool covers(const std::string& above, const std::string& path)
{
    if (path.size() < above.size() || path.compare(0, above.size(), above) != 0)
        return false;
    return path.size() == above.size() || above.back() == '/' || path[above.size()] == '/';
}

// The filesystem's own options, after the " - " separator and the type and source; the
// search for the separator starts at `from`, past the mount's own fields.
std::string_view superOptionsOf(std::string_view line, std::size_t from)
{
    const std::size_t dash = line.find(" - ", from);
    if (dash == std::string_view::npos)
        return {};
    std::string_view tail = line.substr(dash + 3);
    for (int skip = 0; skip < 2 && !tail.empty(); ++skip) {
        const std::size_t space = tail.find(' ');
        tail = space == std::string_view::npos ? std::string_view() : tail.substr(space + 1);
    }
    return tail.substr(0, tail.find(' '));
}

} // namespace

std::string unescapeMountField(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
            isOctal(field[i + 2]) && isOctal(field[i + 3])) {
            int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xFF) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

MountTable::MountTable(std::string_view text)
{
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);

        // mount-id parent-id major:minor root mount-point options [optional...] - type source
        // super-options
        std::string_view fields[6];
        std::size_t count = 0;
        std::size_t pos = 0;
        while (count < 6) {
            while (pos < line.size() && line[pos] == ' ')
                ++pos;
            if (pos >= line.size())
                break;
            std::size_t end = line.find(' ', pos);
            if (end == std::string_view::npos)
                end = line.size();
            fields[count++] = line.substr(pos, end - pos);
            pos = end;
        }
        if (count < 5)
            continue;
        Line parsed{0, MountEntry()};
        MountEntry& entry = parsed.entry;
        if (!parseDecimal(fields[0], entry.id) || !parseDecimal(fields[1], parsed.parent) ||
            !files::parseDevNumbers(fields[2], entry.major, entry.minor))
            continue;
        entry.mountPoint = unescapeMountField(fields[4]);
        if (entry.mountPoint.empty() || entry.mountPoint.front() != '/')
            continue;
        entry.root = unescapeMountField(fields[3]);
        entry.readOnly = hasOption(fields[5], "ro") || hasOption(superOptionsOf(line, pos), "ro");
        lines_.push_back(std::move(parsed));
    }
    for (std::size_t i = 0; i < lines_.size(); ++i)
        byId_.emplace(lines_[i].entry.id, i);
}

// Whether the mount of lines_[at] is out of sight: a later mount at the same folder (a
// second stick, a tmpfs, an automounter stacked on it) or at a folder above it covers it,
// and a file written under its mount point lands on that other filesystem. The table
// lists a mount after the one it was mounted on, except for mounts made before the root
// was put in place (/proc, /sys and /dev come before "/" at boot): a mount that the line
// is itself mounted on hides nothing of it.
bool MountTable::hiddenByLater(std::size_t at) const
{
    const std::string& path = lines_[at].entry.mountPoint;
    std::optional<std::unordered_set<unsigned>> under;
    for (std::size_t later = at + 1; later < lines_.size(); ++later) {
        if (!covers(lines_[later].entry.mountPoint, path))
            continue;
        if (!under) {
            // The mounts this one is mounted on: its parent, that one's parent, and so on
            // up to a mount the table does not list; a table whose parents loop ends the
            // walk where it comes round again.
            under.emplace();
            unsigned parent = lines_[at].parent;
            while (under->insert(parent).second) {
                const auto up = byId_.find(parent);
                if (up == byId_.end())
                    break;
                parent = lines_[up->second].parent;
            }
        }
        if (under->count(lines_[later].entry.id) == 0)
            return true;
    }
    return false;
}

std::vector<MountEntry> MountTable::visible() const
{
    std::vector<MountEntry> entries;
    for (std::size_t at = 0; at < lines_.size(); ++at)
        if (!hiddenByLater(at))
            entries.push_back(lines_[at].entry);
    return entries;
}

std::vector<MountEntry> MountTable::visibleOf(unsigned major, unsigned minor) const
{
    std::vector<MountEntry> entries;
    for (std::size_t at = 0; at < lines_.size(); ++at) {
        const MountEntry& entry = lines_[at].entry;
        if (entry.major == major && entry.minor == minor && !hiddenByLater(at))
            entries.push_back(entry);
    }
    return entries;
}

std::vector<MountEntry> parseMountInfo(std::string_view text)
{
    return MountTable(text).visible();
}

std::string logicalDiskId(const std::string& mountPoint)
{
    if (!mountPoint.empty() && mountPoint.back() == '/')
        return mountPoint;
    return mountPoint + "/";
}

} // namespace tamo::storage
