// The two reader threads of the host's output: each relays its stream's lines to host-node.log, to
// the shared tail and, with the "[node-host] " prefix, to the application's console; the stdout
// reader also reports readiness records. Each reader owns its pipe end; the tail is shared (own
// mutex); the log file is opened in append mode per line, so the two readers never interleave
// inside a line; the console writer only queues, so a console nobody reads never stalls a reader.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <variant>

#include "common/expected.h"
#include "desktop_shell/host/channel.h"
#include "desktop_shell/host/console_writer.h"
#include "desktop_shell/host/host_output.h"
#include "desktop_shell/host/ready_record.h"
#include "desktop_shell/host/unique_fd.h"

namespace orvanti::desktop::host {

inline constexpr std::size_t kHostReadBufferSize = 8192;
inline constexpr std::string_view kHostLogFileName = "host-node.log";
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

// Where a reader's bytes come from: the read end of a pipe, or a fake in tests.
class ByteSource {
 public:
  struct Chunk {
    std::size_t size = 0;  // 0 with error 0: the end of the stream
    int error = 0;         // an errno value
  };
  virtual ~ByteSource() = default;
  virtual Chunk read(char* buffer, std::size_t capacity) = 0;
};

class FdByteSource final : public ByteSource {
 public:
  explicit FdByteSource(UniqueFd fd) : fd_(std::move(fd)) {}
  Chunk read(char* buffer, std::size_t capacity) override;

 private:
  UniqueFd fd_;
};

// A readiness record, or the text of what went wrong on the way to one.
using ReadyMessage = Expected<ReadyRecord>;
// The one message of the stderr done channel.
using StderrDone = std::monostate;

struct HostOutputReader {
  std::unique_ptr<ByteSource> pipe;
  std::filesystem::path user_data_dir;
  std::shared_ptr<HostOutputTail> tail;
  // The application's own stream the prefixed lines go to: its standard output for the stdout
  // reader, its standard error for the stderr reader. Null: no echo.
  std::shared_ptr<ConsoleWriter> console;
};

// Thread body for the host's standard output; returns when the stream ends. Every readiness line
// sends its record or its error text on `ready`. A failed read or a line that is not UTF-8 is
// logged as "stdout error: {}" and its text sent on `ready`; reading then goes on to the end of
// the stream, so the host never blocks on a full pipe. At the end the pipe is closed and `ready`
// dropped.
void read_host_stdout(HostOutputReader reader, Sender<ReadyMessage> ready);

// Thread body for the host's standard error; returns when the stream ends. Failures are skipped
// silently and reading goes on. At the end the pipe is closed and one message is sent on `done`.
void read_host_stderr(HostOutputReader reader, Sender<StderrDone> done);

// Appends `line` and a line feed to host-node.log in `user_data_dir`, creating the file when
// missing. Failures are ignored.
void append_host_log(const std::filesystem::path& user_data_dir, std::string_view line);

}  // namespace orvanti::desktop::host
