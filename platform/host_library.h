#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace parvex {

// A host setting that could not be read. repeated(): the same failure was
// already reported, with repeated() false, to an earlier read of this
// process; it stays until the settings file changes (or, when it is not
// tied to the file, for good), so a caller that logs only the first one
// logs each failure once.
class HostSettingError : public std::runtime_error {
 public:
  HostSettingError(const std::string& description, bool repeated)
      : std::runtime_error(description), repeated_(repeated) {}
  bool repeated() const noexcept { return repeated_; }

 private:
  bool repeated_;
};

// The host support library as the service sees it. Failures of its
// operations are thrown with the library's own description.
class HostLibrary {
 public:
  virtual ~HostLibrary() = default;
  // The integer value of a host setting. Every failure to read it is a
  // HostSettingError.
  virtual long long get_info_int(const std::string& name) = 0;
  // Replaces the file at `path` with `text`; throws std::runtime_error.
  virtual void file_put_contents(const std::string& path, std::string_view text) = 0;
};

// The host support library loaded with dlopen. Its operations are looked up
// by name when they are first called, so a library that lacks one still
// loads and fails only where that operation is used.
class LoadedHostLibrary final : public HostLibrary {
 public:
  // Looks `name` up along the usual library search path and, only when no
  // file of that name is there, in `last_dir`. A library found on the usual
  // path that fails to load (a dependency missing, the wrong ELF class) is
  // a failure, never a reason to take the one in `last_dir`. Throws
  // std::runtime_error naming the file and the loader's reason when the
  // library is found in neither place or fails to load.
  static std::unique_ptr<LoadedHostLibrary> load(const std::string& name, const std::string& last_dir);

  ~LoadedHostLibrary() override;
  LoadedHostLibrary(const LoadedHostLibrary&) = delete;
  LoadedHostLibrary& operator=(const LoadedHostLibrary&) = delete;

  long long get_info_int(const std::string& name) override;
  void file_put_contents(const std::string& path, std::string_view text) override;

  // The file the library was loaded from.
  const std::string& path() const { return path_; }

 private:
  LoadedHostLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* symbol(std::atomic<void*>& slot, const char* name);

  void* handle_;
  std::string path_;
  std::atomic<void*> get_info_int_{nullptr};
  std::atomic<bool> get_info_int_missing_reported_{false};
  std::atomic<void*> file_put_contents_{nullptr};
};

}  // namespace parvex
