// The PC file of a client's DownloadFile or UploadFile. A caller in this process
// names its file by path, and the file transfer opens it. A caller in another process
// opens its file itself, with its own rights, and passes it with the call as a
// descriptor: the server never opens a path such a caller names, so no client reads
// or replaces a file through the server that it could not reach itself.
//
// What a client passed is checked before anything is queued: a regular file (a FIFO
// or socket would hold the transfer up, a device is no file to copy), opened for
// reading (the source of a download) or for writing (the target of an upload).
#pragma once

#include "platform/hresult.h"
#include "platform/unique_fd.h"

enum class ClientFileUse { kRead, kWrite };

// S_FALSE for a caller in this process (*file stays empty: the path is used); S_OK
// with the caller's descriptor; E_ACCESSDENIED when a caller in another process passed
// none, or one not open for `use`; E_INVALIDARG when it is not a regular file. A
// refusal is traced with its reason and the operation's name.
HRESULT TakeClientFile(ClientFileUse use, const char* operation, UniqueFd* file);
