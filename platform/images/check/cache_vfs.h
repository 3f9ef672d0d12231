// The file calls of the cache's database: SQLite's own file layer (its default VFS), with each read, write,
// sync, truncation, open, close, deletion and look of a file first passing the host I/O layer's fault seam,
// so that a failed call of the database is met as every other failed host call is.
#pragma once

namespace cardimages {

/// The name of that VFS, for sqlite3_open_v2: registered on the first call.
const char* cacheVfsName();

} // namespace cardimages
