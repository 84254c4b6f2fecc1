#include "kiv/common/lifecycle.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <string>

namespace kiv::lifecycle {
namespace {

// What the steps did, in order: a fixed array, as fork handlers and a child
// should not allocate.
std::array<char, 64> g_trace{};
std::atomic<std::size_t> g_length{0};

void note(char c) { g_trace[g_length.fetch_add(1) % g_trace.size()] = c; }
std::string trace() { return std::string(g_trace.data(), g_length.exchange(0)); }

// Reads what the child wrote to `fd` until it closes it.
std::string read_all(int fd) {
  std::string out;
  char buf[64];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Registered in the opposite order of their ranks, which must not matter.
// The steps the common library registers itself (the log's) are not traced.
TEST(Lifecycle, ForkStepsRunByRankOutermostFirstBeforeTheForkAndInnermostFirstAfter) {
  on_fork(ForkStep::ReleasedCalls, {.child = [] { note('5'); }});
  on_fork(ForkStep::LogBuffer, {.child = [] { note('4'); }});
  on_fork(ForkStep::LockedFiles, {[] { note('C'); }, [] { note('c'); }, [] { note('3'); }});
  on_fork(ForkStep::ImageHubs, {[] { note('B'); }, [] { note('b'); }, [] { note('2'); }});
  on_fork(ForkStep::RecorderRegistry, {[] { note('A'); }, [] { note('a'); }, [] { note('1'); }});
  on_fork(ForkStep::RecorderRegistry, {[] { note('X'); }, [] { note('x'); }, [] { note('9'); }});  // the first holds

  const std::uint32_t generation = fork_generation();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  trace();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string seen = trace();
    const char generation_ok = fork_generation() == generation + 1 ? 'g' : '!';
    (void)::write(pipe_fds[1], seen.data(), seen.size());
    (void)::write(pipe_fds[1], &generation_ok, 1);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  EXPECT_EQ(trace(), "ABCcba");
  EXPECT_EQ(read_all(pipe_fds[0]), "ABC54321g") << "the child lets go innermost first, after counting the fork";
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(fork_generation(), generation);
}

TEST(Lifecycle, TheExitSequenceRunsInOrderOncePerProcess) {
  at_exit(ExitStep::DeliverLogs, [] { note('z'); });
  at_exit(ExitStep::ReleasedCalls, [] { note('y'); });
  at_exit(ExitStep::StopRecordings, [] { note('x'); });
  at_exit(ExitStep::StopRecordings, [] { note('!'); });  // the first holds
  trace();
  run_exit_sequence();
  run_exit_sequence();
  EXPECT_EQ(trace(), "xyz");

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    trace();
    run_exit_sequence();  // a child completes its own recordings
    const std::string seen = trace();
    (void)::write(pipe_fds[1], seen.data(), seen.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  EXPECT_EQ(read_all(pipe_fds[0]), "xyz");
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace
}  // namespace kiv::lifecycle
