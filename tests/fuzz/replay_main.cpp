// Runs the fuzz target once on every file of the given directories or files,
// for compilers without libFuzzer: the seed corpus and any crash input saved
// beside it then stay a regression test in every build.
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static uint8_t input[1 << 20];

static bool run_file(const char *path) {
  FILE *file = fopen(path, "rb");
  if (file == nullptr) {
    fprintf(stderr, "cannot open %s\n", path);
    return false;
  }
  size_t size = fread(input, 1, sizeof input, file);
  bool whole = feof(file) != 0 && ferror(file) == 0;
  fclose(file);
  if (!whole) {
    fprintf(stderr, "cannot read all of %s (at most %zu bytes)\n", path, sizeof input);
    return false;
  }
  // A copy of exactly the file's size, so that a read past it is seen.
  uint8_t *exact = new uint8_t[size];
  if (size > 0)
    memcpy(exact, input, size);
  LLVMFuzzerTestOneInput(exact, size);
  delete[] exact;
  return true;
}

int main(int argc, char **argv) {
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat info;
    if (stat(argv[i], &info) != 0) {
      fprintf(stderr, "no such file or directory: %s\n", argv[i]);
      return 1;
    }
    if (!S_ISDIR(info.st_mode)) {
      if (!run_file(argv[i]))
        return 1;
      ++files;
      continue;
    }
    DIR *dir = opendir(argv[i]);
    if (dir == nullptr)
      return 1;
    for (dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
      if (entry->d_name[0] == '.')
        continue;
      char path[4096];
      snprintf(path, sizeof path, "%s/%s", argv[i], entry->d_name);
      if (stat(path, &info) != 0 || !S_ISREG(info.st_mode))
        continue;
      if (!run_file(path)) {
        closedir(dir);
        return 1;
      }
      ++files;
    }
    closedir(dir);
  }
  if (files == 0) {
    fprintf(stderr, "no input files\n");
    return 1;
  }
  printf("%d inputs ran without a failed invariant\n", files);
  return 0;
}
