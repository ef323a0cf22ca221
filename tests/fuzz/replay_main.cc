// Runs a fuzz target once over every file of its corpus, so that the corpus
// is a regression test in builds without libFuzzer.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// A plain file is taken as it is, and a directory gives its entries one level deep, without those
// starting with a dot. A path that cannot be read adds nothing.
void add_inputs(const std::string& path, std::vector<std::string>* files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return;
  if (!S_ISDIR(st.st_mode)) {
    files->push_back(path);
    return;
  }
  DIR* dir = opendir(path.c_str());
  if (!dir)
    return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.')
      names.push_back(entry->d_name);
  closedir(dir);
  // readdir promises no order, so sorting keeps the replay order the same between runs.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    files->push_back(path + "/" + name);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i)
    add_inputs(argv[i], &files);
  // An empty list is a failure, so that a mistyped corpus path does not pass as a successful run.
  if (files.empty()) {
    fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  // A failed property aborts the process, so the closing count appears only when every input got
  // through.
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  fprintf(stderr, "replayed %zu inputs\n", files.size());
  return 0;
}
