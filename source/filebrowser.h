// The file browser: lists a directory of a mounted device as a menu, walks into directories and back.
#pragma once
#include <hzn.h>
#include <optional>

#include "menu.h"

/// Puts the browser into its start state: no listing, no root, no exit callback.
void fileBrowserResetState();

/// `p1`, "/" and `p2`; just `p2` when `p1` is empty. Nothing is folded: "view://" and "a" give "view:///a".
std::string pathJoin(std::string_view p1, std::string_view p2);

/// `path` up to its last "/", or none when it has no "/" or is `basePath` itself.
std::optional<std::string> getParentDir(std::string_view path, std::string_view basePath);

/// Lists the directory `path` of the tree rooted at `basePath` as the current menu; B calls `exitCb`.
/// `basePath` is not copied and must stay valid while browsing lasts. False, with a line saying so, when
/// the listing cannot be built; the current menu then stays as it was.
bool printFilesInDir(const char* path, const char* basePath, MenuExitCallback exitCb);

/// Row callback of a directory or ".." row: lists the row's path.
void printFilesInDirMenuItem(const MenuItem* item);

/// Exit callback of a listing: releases it and calls the browsing's exit callback.
void exitFileList();

/// Releases the current listing.
void freeCurrentFileListBuf();
