/* Replacing an existing file, durably: the library's two functions against
 * GLib's durable replacement and a bare write, fsync, rename and directory
 * fsync. */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <larkspin/fileutil.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

/* A fresh directory beside the benchmark binary (one file system for all
 * variants), removed with what is left in it. */
class ScratchDirectory {
 public:
  ScratchDirectory() {
    gchar *exe = g_file_read_link("/proc/self/exe", nullptr);
    gchar *dir = exe != nullptr ? g_path_get_dirname(exe) : g_strdup(g_get_tmp_dir());
    gchar *pattern = g_build_filename(dir, "replace-bench.XXXXXX", nullptr);
    if (g_mkdtemp(pattern) != nullptr)
      path_ = pattern;
    g_free(pattern);
    g_free(dir);
    g_free(exe);
  }
  ~ScratchDirectory() {
    if (path_.empty())
      return;
    if (GDir *dir = g_dir_open(path_.c_str(), 0, nullptr)) {
      while (const gchar *name = g_dir_read_name(dir))
        unlink(file(name).c_str());
      g_dir_close(dir);
    }
    rmdir(path_.c_str());
  }
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory &operator=(const ScratchDirectory &) = delete;

  bool ok() const { return !path_.empty(); }
  std::string file(const char *name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool replace_with_library(const std::string &path, const std::string &data) {
  return g_file_set_contents_with_permissions(path.c_str(), data.data(),
                                              static_cast<gssize>(data.size()), 0644, nullptr);
}

bool keep_with_library(const std::string &path, const std::string &data) {
  return g_file_set_contents_keep_permissions(path.c_str(), data.data(),
                                              static_cast<gssize>(data.size()), nullptr);
}

/* DURABLE alone would rewrite the file in place, which readers can see
 * half done; with CONSISTENT it replaces it through a temporary file,
 * synced, renamed and the directory synced: the library's guarantees. */
bool replace_with_glib(const std::string &path, const std::string &data) {
  return g_file_set_contents_full(path.c_str(), data.data(), static_cast<gssize>(data.size()),
                                  static_cast<GFileSetContentsFlags>(
                                      G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE),
                                  0644, nullptr);
}

/* The least a replacement whose success survives a crash does: data,
 * fsync, rename, fsync of the directory. */
bool replace_raw(const std::string &path, const std::string &data) {
  std::string temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  const char *next = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t written = write(fd, next, left);
    if (written <= 0) {
      close(fd);
      unlink(temp.c_str());
      return false;
    }
    next += written;
    left -= static_cast<size_t>(written);
  }
  bool synced = fsync(fd) == 0;
  close(fd);
  if (!synced || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  gchar *dir_name = g_path_get_dirname(path.c_str());
  int dir = open(dir_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  g_free(dir_name);
  bool dir_synced = dir >= 0 && fsync(dir) == 0;
  if (dir >= 0)
    close(dir);
  return dir_synced;
}

struct Variant {
  const char *counter;
  const char *file;
  bool (*replace)(const std::string &, const std::string &);
};

constexpr Variant kVariants[] = {
    {"WithPermissions_ns", "library.dat", replace_with_library},
    {"KeepPermissions_ns", "kept.dat", keep_with_library},
    {"SetContentsFullConsistentDurable_ns", "glib.dat", replace_with_glib},
    {"RawFsyncRenameFsyncDir_ns", "raw.dat", replace_raw},
};
constexpr int kVariantCount = sizeof kVariants / sizeof kVariants[0];

/* fsync times drift with the disk and the other writers of the machine:
 * every round replaces each variant's file once, starting with a different
 * variant each round, and the counters are medians of the rounds. Each
 * file exists with the same size before the first round, so GLib takes its
 * path for replacing a non-empty file. */
void BM_Replace_Interleaved(benchmark::State &state) {
  ScratchDirectory directory;
  if (!directory.ok()) {
    state.SkipWithError("cannot create the scratch directory");
    return;
  }
  std::string data(static_cast<size_t>(state.range(0)), '\0');
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<char>('a' + i % 23);
  std::vector<double> samples[kVariantCount];
  for (const Variant &variant : kVariants)
    replace_raw(directory.file(variant.file), data);

  int first = 0;
  for (auto _ : state) {
    double round_seconds = 0;
    for (int turn = 0; turn < kVariantCount; turn++) {
      int index = (first + turn) % kVariantCount;
      const Variant &variant = kVariants[index];
      std::string path = directory.file(variant.file);
      Clock::time_point start = Clock::now();
      bool replaced = variant.replace(path, data);
      double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (!replaced) {
        state.SkipWithError("a replacement failed");
        return;
      }
      samples[index].push_back(elapsed * 1e9);
      round_seconds += elapsed;
    }
    state.SetIterationTime(round_seconds);
    first = (first + 1) % kVariantCount;
  }
  for (int index = 0; index < kVariantCount; index++)
    state.counters[kVariants[index].counter] = larkspin_bench::median_of(samples[index]);
}

BENCHMARK(BM_Replace_Interleaved)->Arg(4096)->Iterations(60)->UseManualTime();
BENCHMARK(BM_Replace_Interleaved)->Arg(4 << 20)->Iterations(15)->UseManualTime();

}  // namespace
