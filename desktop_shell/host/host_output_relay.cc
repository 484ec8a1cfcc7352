#include "desktop_shell/host/host_output_relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/text/utf8.h"
#include "desktop_shell/host/job_child.h"

namespace orvanti::desktop::host {
namespace {

void write_console(ConsoleWriter* console, std::string_view line) {
  if (console == nullptr) return;
  std::string text;
  text.reserve(kHostOutputPrefix.size() + line.size() + 1);
  text.append(kHostOutputPrefix).append(line).push_back('\n');
  (void)console->write(std::move(text));  // one write per line, so lines of the two streams do not interleave
}

// Reads `source` to its end, handing every valid line to `on_line` and every failure's text to
// `on_failure`. A failure does not end the stream: the rest is still read, so the writer never
// blocks on a pipe nobody empties. Only a read error that repeats straight away ends it, since the
// descriptor is then broken and reading again would spin.
template <class OnLine, class OnFailure>
void pump(ByteSource& source, OnLine on_line, OnFailure on_failure) {
  LineSplitter splitter;
  auto deliver = [&](const std::string& line) {
    if (utf8::is_valid(line)) {
      on_line(line);
    } else {
      on_failure(std::string(kInvalidUtf8Text));
    }
  };
  char buffer[kHostReadBufferSize];
  int last_error = 0;
  for (;;) {
    const ByteSource::Chunk chunk = source.read(buffer, sizeof buffer);
    if (chunk.error != 0) {
      if (chunk.error == last_error) break;
      last_error = chunk.error;
      on_failure(os_error_text(chunk.error));
      continue;
    }
    last_error = 0;
    if (chunk.size == 0) break;
    for (const std::string& line : splitter.feed(std::string_view(buffer, chunk.size))) deliver(line);
  }
  if (auto last = splitter.finish()) deliver(*last);
}

}  // namespace

ByteSource::Chunk FdByteSource::read(char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buffer, capacity);
    if (got >= 0) return Chunk{static_cast<std::size_t>(got), 0};
    if (errno != EINTR) return Chunk{0, errno};
  }
}

void append_host_log(const std::filesystem::path& user_data_dir, std::string_view line) {
  const std::filesystem::path path = user_data_dir / kHostLogFileName;
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!file) return;
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  write_all(file.get(), text);
}

void read_host_stdout(HostOutputReader reader, Sender<ReadyMessage> ready) {
  pump(
      *reader.pipe,
      [&](const std::string& line) {
        // The log first: a line seen on the console is in the log even if the application dies now.
        append_host_log(reader.user_data_dir, line);
        push_output_line(*reader.tail, line);
        write_console(reader.console.get(), line);
        if (auto payload = readiness_payload(line)) {
          ready.send(parse_ready_record(*payload));  // a launch that stopped listening is not an error
        }
      },
      [&](const std::string& error) {
        append_host_log(reader.user_data_dir, "stdout error: " + error);
        ready.send(Unexpected{error});
      });
  reader.pipe.reset();
  ready.close();
}

void read_host_stderr(HostOutputReader reader, Sender<StderrDone> done) {
  pump(
      *reader.pipe,
      [&](const std::string& line) {
        append_host_log(reader.user_data_dir, line);
        push_output_line(*reader.tail, line);
        write_console(reader.console.get(), line);
      },
      [](const std::string&) {});
  reader.pipe.reset();
  done.send(StderrDone{});
  done.close();
}

}  // namespace orvanti::desktop::host
