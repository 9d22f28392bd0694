#pragma once
// A cupsd of the test's own: a temp dir holds its configuration, spool, logs and the unix
// socket it listens on (no TCP port). Queues print through a pass-through PPD into files that
// the test reads back; the jobs' attributes stay queryable after they completed.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace hub::testing {

// One job as the scheduler keeps it.
struct CupsJob {
  int id = 0;
  std::string name;   // job-name
  int copies = 1;     // copies (1 when the job did not ask)
  std::string sides;  // sides, e.g. "two-sided-long-edge"
  std::string media;  // media, e.g. "iso_a4_210x297mm"
  std::string state;  // "pending", "held", "processing", "stopped", "canceled", "aborted" or
                      // "completed"
  bool done() const { return state == "canceled" || state == "aborted" || state == "completed"; }
};

class PrivateCupsd {
 public:
  struct Options {
    int max_copies = 9999;  // the copies-supported upper bound of every queue
  };

  // True when cupsd and the client tools are installed.
  static bool installed();

  // Starts the daemon and waits until it answers; throws std::runtime_error when it does not.
  PrivateCupsd();
  explicit PrivateCupsd(Options options);
  // SIGTERM, and waits for the daemon to end.
  ~PrivateCupsd();
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  // The socket path, as libcups takes a server name.
  const std::string& server() const { return socket_; }
  const Options& options() const { return options_; }
  const std::filesystem::path& dir() const { return dir_; }

  // A queue printing into output(name); throws when lpadmin fails.
  void add_queue(const std::string& name);
  // A queue printing into /dev/null.
  void add_null_queue(const std::string& name);
  // Makes the queue refuse new jobs.
  void reject_jobs(const std::string& name);

  // What the queue's last job wrote (each job truncates the file); empty before any.
  std::string output(const std::string& queue) const;
  // Every job of the queue, finished ones included, in the order they were created.
  std::vector<CupsJob> jobs(const std::string& queue) const;
  // Waits until the queue has at least `count` jobs and all of them are done; returns the jobs
  // as they are at that point or when `limit` ran out.
  std::vector<CupsJob> wait_jobs_done(
      const std::string& queue, std::size_t count = 1,
      std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

 private:
  struct Daemon;
  void add(const std::string& name, const std::string& device_uri);
  std::string error_log() const;

  Options options_;
  std::filesystem::path dir_;
  std::string socket_;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace hub::testing
