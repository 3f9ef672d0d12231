#include "filebrowser.h"

#include "util.h"

namespace {

constexpr size_t maxMenuItemCount = 48; // rows of one listing, ".." included
constexpr unsigned char kDirectoryType = 4;

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct FileListEntry {
    std::string text;
    std::string path; ///< what the row lists when chosen; empty for rows that cannot be entered
    bool enterable;
};

/// One listing: its entries own the texts and paths that its rows point to.
struct FileList {
    std::vector<FileListEntry> entries;
    std::vector<MenuItem> rows; ///< one per entry and the terminating row
    bool unreadable = false;    ///< the directory could not be opened, or its listing broke off
};

std::unique_ptr<FileList> currentFileListBuf;
const char* currentBasePath = nullptr;
MenuExitCallback currentExitCb = nullptr;

std::unique_ptr<FileList> buildFileList(const char* path, const char* basePath) {
    auto list = std::make_unique<FileList>();
    list->entries.reserve(maxMenuItemCount);
    DirPtr dir(opendir(path));
    list->unreadable = !dir;
    if (std::optional<std::string> parent = getParentDir(path, basePath)) {
        list->entries.push_back({"..", std::move(*parent), true});
    }
    while (dir && list->entries.size() < maxMenuItemCount) {
        errno = 0;
        const struct dirent* entry = readdir(dir.get());
        if (entry == nullptr) {
            list->unreadable = errno != 0;
            break;
        }
        const char* name = entry->d_name;
        // Rows show the name without its control characters; the path keeps the name as it is.
        if (entry->d_type != kDirectoryType) {
            list->entries.push_back({printableName(name), std::string(), false});
            continue;
        }
        // A directory whose name would make its path leave the listed one is shown but cannot be entered.
        const bool enterable = isPlainEntryName(name);
        list->entries.push_back(
            {pathJoin(printableName(name), ""), enterable ? pathJoin(path, name) : std::string(), enterable});
    }
    // The entries are complete: the pointers into them stay valid for the life of the list.
    list->rows.reserve(list->entries.size() + 1);
    for (const FileListEntry& e : list->entries) {
        if (e.enterable) {
            list->rows.push_back(
                {e.text.c_str(), printFilesInDirMenuItem, reinterpret_cast<uintptr_t>(e.path.c_str())});
        } else {
            list->rows.push_back({e.text.c_str(), nullptr, 0});
        }
    }
    list->rows.push_back({nullptr, nullptr, 0});
    return list;
}

} // namespace

void fileBrowserResetState() {
    currentFileListBuf.reset();
    currentBasePath = nullptr;
    currentExitCb = nullptr;
}

std::string pathJoin(std::string_view p1, std::string_view p2) {
    std::string joined;
    if (p1.empty()) {
        return std::string(p2);
    }
    joined.reserve(p1.size() + 1 + p2.size());
    joined.append(p1);
    joined.push_back('/');
    joined.append(p2);
    return joined;
}

std::optional<std::string> getParentDir(std::string_view path, std::string_view basePath) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path == basePath) {
        return std::nullopt;
    }
    return std::string(path.substr(0, slash));
}

bool printFilesInDir(const char* path, const char* basePath, MenuExitCallback exitCb) {
    std::unique_ptr<FileList> list;
    try {
        list = buildFileList(path, basePath);
    } catch (const std::bad_alloc&) {
        puts("Not enough memory to list the directory");
        return false;
    }
    currentBasePath = basePath;
    currentExitCb = exitCb;
    // `path` may belong to the listing being left: release that one only once the new one is installed.
    std::unique_ptr<FileList> previous = std::move(currentFileListBuf);
    currentFileListBuf = std::move(list);
    menuSetCurrent(currentFileListBuf->rows.data(), exitFileList);
    // The rows shown are not the whole directory: say so under them.
    if (currentFileListBuf->unreadable) {
        puts("Failed to read the directory");
    }
    return true;
}

void printFilesInDirMenuItem(const MenuItem* item) {
    printFilesInDir(reinterpret_cast<const char*>(item->userdata), currentBasePath, currentExitCb);
}

void freeCurrentFileListBuf() {
    currentFileListBuf.reset();
}

void exitFileList() {
    freeCurrentFileListBuf();
    currentBasePath = nullptr;
    if (currentExitCb != nullptr) {
        currentExitCb();
    }
}
