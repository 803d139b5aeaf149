#pragma once
// Files under the web root: target resolution, downloads of exact length, and uploads that
// replace their target whole through a temporary file, never through a symbolic link.
#include <limits.h>

#include <cerrno>

#include "HttpTypes.h"

// Whether the error `err` of an open says the process or the system is out of descriptors.
inline bool noDescriptors(int err) { return err == EMFILE || err == ENFILE; }

class Http;

class FileEndpoint {
  public:
    explicit FileEndpoint(Http& slot) : slot(slot) {}
    // Target of a GET, HEAD or POST other than the board endpoint and the figures: chooses the
    // answer's content type and the request's handler and opens the file into fh (GET, HEAD)
    // or prepares the upload (POST). Returns Reply::Ok, Forbidden or NotFound (or
    // ServiceUnavailable when out of descriptors).
    Reply resolveTarget(char* target);
    // Answers GET or HEAD with the open file: 200 OK, its exact length, FILE_BLOCK_BYTES blocks
    // written straight to the socket. Closes the file; a file that ends early (read error,
    // shrunk) ends the connection, since its announced length can no longer be met.
    void send();
    // The upload's handler: opens its temporary file once the head is accepted, stores the
    // body bytes present and, once the body is whole, puts the file in place. False while
    // more body is expected; true with the request's reply code set once it is answered.
    bool takeUpload();
    // Closes the file of the request, if one is open.
    void closeFile();
    // Removes whatever an unfinished upload made and closes its folder.
    void abortUpload();

    int fh = -1;            // the open file: served, or the upload's
    long long flength = 0;  // 64 bits: files of 2 GiB and more are served whole
    char fn[200] = {};      // web root followed by the target
    int uploadDir = -1;     // folder of the upload's target, opened link by link; -1 when none
    char uploadName[NAME_MAX + 1] = {};  // last segment of the upload's target

  private:
    // Writes the web root ("w" when none was given) and `path` into `buf` (room for 199
    // characters and a terminator); false, with nothing usable, when too long.
    bool makeFileName(char* buf, const char* path);
    // Opens the file of `path` under the web root into fh with `flags`, never blocking; only
    // a regular file is kept, and flength becomes its size.
    void openFile(const char* path, int flags);
    // Uploads change nothing until their head is accepted, and then replace the target whole.
    // prepareUpload walks the folders of `target` without following a link and keeps the last
    // one in uploadDir: Reply::Ok, Forbidden (a link on the way) or NotFound. beginUpload
    // creates the temporary file into fh, unnamed where the file system allows (false when it
    // cannot); finishUpload names it and renames it over the target (false when that fails,
    // leaving the target as it was). Each ends with uploadDir closed but the first two.
    Reply prepareUpload(char* target);
    bool beginUpload();
    // Links the unnamed upload into uploadDir under a hidden temporary name; false when it
    // cannot.
    bool nameUpload();
    bool finishUpload();
    // Stores the body bytes present into the upload's temporary file. A write error removes
    // it and marks the upload failed.
    void receive();

    Http& slot;
    Reply uploadFailed = Reply::Ok;   // reply of a failed write into the upload (500, 507), else
                                      // Ok; the rest of its body is dropped
    bool outOfDescriptors = false;    // the last open of a file failed for want of descriptors
    char tmpName[NAME_MAX + 1] = {};  // the upload's temporary name in uploadDir; "" when none
    bool uploadOpen = false;          // the upload's file is open, named or not
    char defpath[77] = {};            // the default target
    char newpath[777] = {};           // a target ending in "/" with "index.htm" appended
};
