#include "packer/attached_data/extraction.h"

#include <optional>
#include <set>
#include <string>

#include "packer/attached_data/inspection.h"
#include "packer/system/file_io.h"
#include "packer/system/interruption.h"
#include "packer/system/output_file.h"
#include "packer/system/unicode.h"

namespace fs = std::filesystem;

namespace {

// Writes each entry as a file below the folder, making the folders its name
// needs once each. A name the stream holds twice is written again, as the
// launcher replaces the first file.
class FolderWriter : public EntryContentSink {
 public:
  explicit FolderWriter(const fs::path& folder) : folder_(folder) {}

  void begin_entry(const InspectedEntry& entry) override {
    stop_if_interrupted();
    fs::path path = folder_;
    size_t start = 0;
    for (;;) {
      size_t end = entry.name.find(u'\\', start);
      path /= path_from_text(utf16_to_utf8(entry.name.substr(start, end - start)));
      if (end == std::u16string::npos) break;
      if (made_.insert(path).second) create_folder(path);
      start = end + 1;
    }
    file_.emplace(path);
    ++summary_.files;
    summary_.bytes += entry.size;
  }

  void write(std::span<const uint8_t> bytes) override {
    stop_if_interrupted();
    file_->write(bytes);
  }

  void end_entry() override {
    file_->close();
    file_.reset();
  }

  ExtractionSummary summary() const { return summary_; }

 private:
  fs::path folder_;
  std::set<fs::path> made_;
  std::optional<WrittenFile> file_;
  ExtractionSummary summary_;
};

// The new folder, removed with all it holds unless the extraction is kept.
class NewFolder {
 public:
  explicit NewFolder(const fs::path& path) : path_(path) {
    create_new_folder(path_);
    removal_.emplace(path_, true);
  }
  ~NewFolder() {
    if (!removal_) return;
    remove_tree_quietly(path_);
    removal_.reset();
  }
  NewFolder(const NewFolder&) = delete;
  NewFolder& operator=(const NewFolder&) = delete;
  void keep() { removal_.reset(); }

 private:
  fs::path path_;
  std::optional<RemovedWhenInterrupted> removal_;
};

}  // namespace

ExtractionSummary extract_attached_data(const fs::path& file, const fs::path& folder) {
  // Nothing is made for a file that cannot be opened.
  { MappedFile readable(file); }
  NewFolder made(folder);
  ExtractionSummary summary;
  {
    FolderWriter writer(folder);
    inspect_attached_data(file, false, nullptr, false, &writer);
    summary = writer.summary();
  }
  stop_if_interrupted();
  made.keep();
  return summary;
}
