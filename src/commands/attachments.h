// attachments_download and attachments_open: an attachment fetched from the server and written to a
// file, in the download folder or in the data folder's attachments/ for the desktop to open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "models/error.h"

namespace astel {

class Database;
class PoolRegistry;
class ShellPort;

// Saves into downloadDir (created when missing; when it cannot be, a WARN and the desktop's download
// folder) and answers the path. Never replaces another file: a taken name becomes "name (1).ext",
// "name (2).ext", ..., while a second save of the same attachment overwrites its own file. The file and
// the folders made for it get the mode the user's umask gives.
PayloadResult<std::string> attachments_download(Database& db, PoolRegistry& pools, int64_t attachment_id);

// Writes {data_folder}/attachments/{id}_{name} and hands it to the desktop's default handler, which
// is not waited for.
PayloadResult<void> attachments_open(Database& db, PoolRegistry& pools, ShellPort& shell,
                                     const std::filesystem::path& data_folder, int64_t attachment_id);

}  // namespace astel
