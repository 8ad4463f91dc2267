/*
 * Puts a pass-through VFS in front of SQLite's default one for as long as a CountingVfs object
 * lives. SQLite's file calls arrive at a table of callbacks that add to the object's counters
 * where needed and hand the call on to the real file, whose state sits right behind the wrapper in
 * the same block of memory. The callbacks find their object through pointers left in the VFS and
 * in the open file. The counters may be touched from several threads, so one mutex guards them.
 */
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// While one lives, every SQLite file this process opens goes through it:
// it counts the bytes read from each store file (its log included), the
// pages written to write-ahead logs and the flushes of files, as the
// operating system sees them, whatever SQLite's caches hold. Connections opened under it must close
// before it goes.
namespace store_test {

class CountingVfs {
 public:
  CountingVfs() : real_(sqlite3_vfs_find(nullptr)) {
    vfs_.iVersion = 2;
    // SQLite allocates this many bytes for a file it opens, so one block holds the wrapper and,
    // behind it, the real VFS's own file object.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.mxPathname = real_->mxPathname;
    vfs_.zName = "counting";
    // The callbacks are plain C function pointers and can capture nothing; this is how they get
    // back to the object.
    vfs_.pAppData = this;
    vfs_.xOpen = &CountingVfs::open;
    vfs_.xDelete = [](sqlite3_vfs* v, const char* name, int sync) { return real(v)->xDelete(real(v), name, sync); };
    vfs_.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
      return real(v)->xAccess(real(v), name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* name, int n, char* out) {
      return real(v)->xFullPathname(real(v), name, n, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* v, const char* name) { return real(v)->xDlOpen(real(v), name); };
    vfs_.xDlError = [](sqlite3_vfs* v, int n, char* out) { real(v)->xDlError(real(v), n, out); };
    vfs_.xDlSym = [](sqlite3_vfs* v, void* h, const char* sym) { return real(v)->xDlSym(real(v), h, sym); };
    vfs_.xDlClose = [](sqlite3_vfs* v, void* h) { real(v)->xDlClose(real(v), h); };
    vfs_.xRandomness = [](sqlite3_vfs* v, int n, char* out) { return real(v)->xRandomness(real(v), n, out); };
    vfs_.xSleep = [](sqlite3_vfs* v, int us) { return real(v)->xSleep(real(v), us); };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* out) { return real(v)->xCurrentTime(real(v), out); };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int n, char* out) { return real(v)->xGetLastError(real(v), n, out); };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
      return real(v)->xCurrentTimeInt64(real(v), out);
    };
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~CountingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    // Unregistering the default VFS leaves SQLite to pick another by itself, so the one found at
    // construction is made the default again explicitly.
    sqlite3_vfs_register(real_, 1);
  }
  // SQLite keeps the address of vfs_, and open files keep that of their owner, so the object must
  // stay where it was built.
  CountingVfs(const CountingVfs&) = delete;
  CountingVfs& operator=(const CountingVfs&) = delete;

  /// Bytes read from any file since the last reset.
  std::uint64_t bytes_read() const {
    std::lock_guard lock(mu_);
    return read_;
  }
  /// The pages written to a write-ahead log since the last reset, in order,
  /// by their number in the database.
  std::vector<std::uint32_t> log_pages() const {
    std::lock_guard lock(mu_);
    return log_pages_;
  }
  /// Flushes of any file since the last reset.
  int syncs() const {
    std::lock_guard lock(mu_);
    return syncs_;
  }
  void reset() {
    std::lock_guard lock(mu_);
    read_ = 0;
    log_pages_.clear();
    syncs_ = 0;
  }

 private:
  struct File {
    // Must stay first: SQLite passes a pointer to this member, and as_file casts it to the whole
    // File.
    sqlite3_file base;
    CountingVfs* owner;
    bool log;
    // The real file follows.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + sizeof(File)); }
  };
  // Keeps the real file behind the wrapper aligned to 8 bytes. With 8-byte pointers, 8 + 8 + 1 is
  // padded to 24.
  static_assert(sizeof(File) % 8 == 0);

  static sqlite3_vfs* real(sqlite3_vfs* v) { return static_cast<CountingVfs*>(v->pAppData)->real_; }
  static File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* inner(sqlite3_file* f) { return as_file(f)->real(); }

  static int open(sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    auto* self = static_cast<CountingVfs*>(v->pAppData);
    File* file = as_file(f);
    file->base.pMethods = nullptr;
    file->owner = self;
    file->log = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = self->real_->xOpen(self->real_, name, file->real(), flags, out_flags);
    // SQLite closes a file whose method table is set even when its open failed. The wrapper's
    // table is set exactly when the real VFS set its own, so that close reaches the real file.
    if (file->real()->pMethods != nullptr) file->base.pMethods = &kMethods;
    return rc;
  }

  static int read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    {
      // Counts the bytes asked for, so a read cut short by the end of the file counts in full. The
      // lock is released before the real read.
      std::lock_guard lock(as_file(f)->owner->mu_);
      as_file(f)->owner->read_ += static_cast<std::uint64_t>(amount);
    }
    return inner(f)->pMethods->xRead(inner(f), out, amount, offset);
  }

  static int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    // A log frame's 24-byte header leads with its page's number.
    if (as_file(f)->log && amount == 24) {
      const auto* b = static_cast<const unsigned char*>(data);
      // The number is big-endian: bytes 0, 0, 1, 2 give page 258. It is recorded before the real
      // write, so a frame whose write fails is listed too.
      const std::uint32_t page = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                 (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
      std::lock_guard lock(as_file(f)->owner->mu_);
      as_file(f)->owner->log_pages_.push_back(page);
    }
    return inner(f)->pMethods->xWrite(inner(f), data, amount, offset);
  }

  static const sqlite3_io_methods kMethods;

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_{};
  mutable std::mutex mu_;
  std::uint64_t read_ = 0;
  std::vector<std::uint32_t> log_pages_;
  int syncs_ = 0;
};

// The entries are matched to the fields of sqlite3_io_methods by position alone. Version 3 is the
// one that has the two fetch calls at the end.
inline const sqlite3_io_methods CountingVfs::kMethods = {
    3,
    [](sqlite3_file* f) {
      const int rc = inner(f)->pMethods->xClose(inner(f));
      f->pMethods = nullptr;
      return rc;
    },
    &CountingVfs::read,
    &CountingVfs::write,
    [](sqlite3_file* f, sqlite3_int64 size) { return inner(f)->pMethods->xTruncate(inner(f), size); },
    [](sqlite3_file* f, int flags) {
      {
        // Counted before the real flush, so one that fails counts too.
        std::lock_guard lock(as_file(f)->owner->mu_);
        ++as_file(f)->owner->syncs_;
      }
      return inner(f)->pMethods->xSync(inner(f), flags);
    },
    [](sqlite3_file* f, sqlite3_int64* size) { return inner(f)->pMethods->xFileSize(inner(f), size); },
    [](sqlite3_file* f, int lock) { return inner(f)->pMethods->xLock(inner(f), lock); },
    [](sqlite3_file* f, int lock) { return inner(f)->pMethods->xUnlock(inner(f), lock); },
    [](sqlite3_file* f, int* out) { return inner(f)->pMethods->xCheckReservedLock(inner(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return inner(f)->pMethods->xFileControl(inner(f), op, arg); },
    [](sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); },
    [](sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
      return inner(f)->pMethods->xShmMap(inner(f), region, size, extend, out);
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
      return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags);
    },
    [](sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); },
    [](sqlite3_file* f, int remove) { return inner(f)->pMethods->xShmUnmap(inner(f), remove); },
    // No memory-mapped reads: every read passes `read` above.
    [](sqlite3_file*, sqlite3_int64, int, void** out) {
      *out = nullptr;
      // A null pointer with SQLITE_OK makes SQLite fall back to an ordinary read.
      return SQLITE_OK;
    },
    [](sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; },
};

}  // namespace store_test
