#include "bank/persist/bank_save.h"

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "bank/persist/bank_file.h"
#include "codec/alloc_failure.h"
#include "codec/msgpack_writer.h"

namespace kestrune::bank::persist {

namespace {

template <class Run>
decltype(auto) naming_saved_bank(Run&& run) {
  return naming_allocation([] { return kSavedBank; }, std::forward<Run>(run));
}

// A save to a file hands its bytes on a buffer at a time, the same buffer
// each time: it stays in the cache, and the file never needs them whole.
constexpr std::size_t kFileBuffer = std::size_t{256} << 10;

class FileBytes final : public codec::ByteSink {
 public:
  FileBytes(std::span<char> buffer, TempFileOutput& out) : buffer_(buffer), out_(&out) {}
  std::span<char> take(std::string_view written, bool /*more*/) override {
    if (!out_->put(written)) return {};
    return buffer_;
  }

 private:
  std::span<char> buffer_;
  TempFileOutput* out_;
};

}  // namespace

Status save_into(const run::Bank& bank, SaveRegion& region) {
  return naming_saved_bank([&]() -> Status {
    KS_TRY(stopped_bank_refusal(bank));
    const LiveBankFile file = live_file(bank);
    codec::MsgpackWriter w(region);
    write_bank_file(w, file);
    w.finish();
    // A failed write hands back no bytes, only the writer's text.
    if (w.failed()) return Error::compute(std::string(codec::kMsgpackWriteFailure));
    return {};
  });
}

Result<std::string> save_bytes(const run::Bank& bank) {
  SaveRegion region;
  KS_TRY(save_into(bank, region));
  return naming_saved_bank([&] { return std::string(region.bytes()); });
}

FileStatus save(const run::Bank& bank, std::string_view path) {
  Status refused = stopped_bank_refusal(bank);
  if (!refused.ok()) return FileFailure{FileFailure::Kind::other, 0, std::move(refused).error().message};
  return naming_saved_bank([&] {
    // Made before the file: a save without room for it touches none.
    const LiveBankFile file = live_file(bank);
    const std::unique_ptr<char[]> buffer(new char[kFileBuffer]);
    return write_file_atomically(path, [&](TempFileOutput& out) -> FileStatus {
      FileBytes sink(std::span(buffer.get(), kFileBuffer), out);
      codec::MsgpackWriter w(sink);
      write_bank_file(w, file);
      w.finish();
      // A failed put is the atomic write's to report.
      if (w.failed() && !out.failure())
        return FileFailure{FileFailure::Kind::other, 0, std::string(codec::kMsgpackWriteFailure)};
      return {};
    });
  });
}

}  // namespace kestrune::bank::persist
