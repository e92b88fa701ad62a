// Drives HeldSignals in a child process per run and reports how the child
// ended, so a test can see that a signal held back still ends the process,
// and when:
//
//   held_signals_check <case> <signal number>
//
// The child writes one line per step it reaches ("holding", "arrived",
// "survived the hold", ...) and the parent then writes
//   status signal <n>    the child died by signal n
//   status exit <code>   the child ended by itself
// Cases:
//   pending       the signal is sent to the process during the hold; the
//                 only thread blocks it, so it waits for the hold's end
//   other_thread  the signal is sent to the process during the hold and
//                 taken by a second thread, which does not block it: the
//                 catching handler runs there during the hold
//   early         the catching handler runs during the hold (called)
//   late          the hold ends, then the catching handler runs (called):
//                 a handler that another thread entered just before the
//                 hold ended and that reaches its store only now
//   host_handler  the process has a handler of its own for the signal: it
//                 keeps it through the hold, the handler does not run
//                 during the hold and runs once the hold ends
//   held_set      writes "held <n>" or "not held <n>" for the signal and
//                 ends; no signal is sent
//   fault         the signal (a fault, such as SIGABRT) is sent during the
//                 hold and ends the process at once
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "file_rules/held_signals.h"

namespace {

// Unbuffered: the child may die right after a line.
void say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(1, text.data(), text.size()) < 0) std::_Exit(5);
}

// Waits until the hold reports the signal, for at most a minute (a ceiling
// for a hang, never a measurement).
bool wait_for_arrival(const vx::file_rules::HeldSignals& hold) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!hold.stop_arrived()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::atomic<int> host_handler_runs{0};
void host_handler(int) { host_handler_runs.fetch_add(1); }

// A thread that only waits, with the signal mask it started with (nothing
// blocked), so a signal blocked by the holder goes to it.
void* idle(void*) {
  for (;;) ::pause();
  return nullptr;
}

int run_case(const std::string& which, int sig) {
  if (which == "held_set") {
    say(std::string(sigismember(&vx::file_rules::HeldSignals::held_set(), sig) == 1 ? "held " : "not held ") +
        std::to_string(sig));
    return 0;
  }
  // The process starts from the default action with the signal unblocked,
  // whatever it inherited (a background job of a shell ignores SIGINT and
  // SIGQUIT).
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, sig);
  if (sigaction(sig, &default_action, nullptr) != 0 || pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr) != 0)
    return 4;
  if (which == "host_handler") {
    struct sigaction own = {};
    own.sa_handler = host_handler;
    sigemptyset(&own.sa_mask);
    if (sigaction(sig, &own, nullptr) != 0) return 4;
  }
  pthread_t thread;
  if (which == "other_thread" && pthread_create(&thread, nullptr, idle, nullptr) != 0) return 4;
  {
    vx::file_rules::HeldSignals hold;
    say("holding");
    if (which == "early") {
      vx::file_rules::HeldSignals::catching_handler()(sig);
    } else if (which != "late") {
      ::kill(::getpid(), sig);
    }
    if (which == "fault") {
      say("survived the fault");
      return 0;
    }
    if (which != "late") {
      if (!wait_for_arrival(hold)) return 3;
      say("arrived");
    }
    if (which == "host_handler") {
      struct sigaction now;
      sigaction(sig, nullptr, &now);
      if (now.sa_handler == host_handler) say("own handler kept");
      if (host_handler_runs.load() == 0) say("own handler waits");
    }
    say("survived the hold");
  }
  if (which == "late") vx::file_rules::HeldSignals::catching_handler()(sig);
  if (which == "host_handler") say("own handler ran " + std::to_string(host_handler_runs.load()) + " times");
  // A fatal signal sent to the process ends it before kill() returns.
  say("outlived the hold");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: held_signals_check <case> <signal number>\n");
    return 2;
  }
  const std::string which = argv[1];
  const int sig = std::atoi(argv[2]);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    ::prctl(PR_SET_DUMPABLE, 0);  // a fault case leaves no core file
    std::_Exit(run_case(which, sig));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFSIGNALED(status))
    say("status signal " + std::to_string(WTERMSIG(status)));
  else
    say("status exit " + std::to_string(WEXITSTATUS(status)));
  return 0;
}
