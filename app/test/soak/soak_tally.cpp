/*
 * Turns the collected tally into a printed report and a list of failed checks. report() holds the
 * tally's mutex throughout, folds the jobs and the markers seen at the printers into one row per
 * job kind, and prints the counts, faults and process samples. It then fits memory growth over the
 * samples taken after the faults and runs the checks. Each check prints its own line and, on
 * failure, adds its text to the returned list, so an empty list means the soak passed.
 */
#include "app/test/soak/soak_tally.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>

#include "app/test/soak/fd_table.hpp"

namespace hub::soak {

// Divides the summed products of the deviations from both means by the summed squares of the x
// deviations. For x = 0, 1, 2 and y = 10, 12, 14 that is 4 / 2 = 2. Fewer than two points, or
// points that all share one x, give 0, and surplus values in the longer list are ignored.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
  const std::size_t n = std::min(x.size(), y.size());
  if (n < 2) return 0;
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < n; ++i) mx += x[i], my += y[i];
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double num = 0, den = 0;
  for (std::size_t i = 0; i < n; ++i) {
    num += (x[i] - mx) * (y[i] - my);
    den += (x[i] - mx) * (x[i] - mx);
  }
  return den > 0 ? num / den : 0;
}

namespace {

// The counters overlap: a job can be acknowledged, failed and printed at once. One that got no
// reply adds to sent and, if its marker turned up, to the printed counts.
struct JobRow {
  long sent = 0, acked = 0, ok = 0, failed = 0, no_outcome = 0, printed = 0, twice = 0;
  long ok_not_printed = 0, failed_but_printed = 0;
  std::string examples;  // markers of the jobs that fail a check, the first few
  void example(const std::string& marker) {
    // The length is tested before appending, so the last marker may run past 80 characters, but
    // none follows it.
    if (examples.size() < 80) examples += " " + marker;
  }
};

// Reads the jobs without locking, so the caller must hold the tally's mutex.
std::map<std::string, JobRow> job_rows(Tally& t) {
  std::map<std::string, JobRow> rows;
  for (const SentJob& j : t.jobs) {
    JobRow& r = rows[j.kind];
    ++r.sent;
    if (j.acked) ++r.acked;
    if (j.outcome == "ok") ++r.ok;
    if (j.outcome == "failed") ++r.failed;
    // An unanswered job is left out here, because the hub never promised an outcome for it.
    if (j.acked && j.outcome.empty()) ++r.no_outcome;
    // Jobs without a marker cannot be matched to printed bytes one by one; documents are settled
    // in total after the loop.
    if (j.marker.empty()) continue;
    const auto it = t.printed.find(j.marker);
    const int times = it == t.printed.end() ? 0 : it->second;
    if (times >= 1) ++r.printed;
    if (times >= 2) ++r.twice, r.example(j.marker + "x2");
    // Only a job reported ok must be found at a printer. A missing one without an outcome breaks
    // no promise and is not listed.
    if (j.outcome == "ok" && times == 0) ++r.ok_not_printed, r.example(j.marker + "(missing)");
    if (j.outcome == "failed" && times > 0) {
      ++r.failed_but_printed, r.example(j.marker + "(failed, printed)");
    }
  }
  // Indexing creates the row, so documents appear in the report even when none was sent.
  JobRow& docs = rows["document"];
  docs.printed = t.documents_printed;
  // Jobs without an outcome may have been printed, so they are allowed for. With 12 printed, 9 ok
  // and 2 without an outcome, 1 is left over as printed twice. A document reported failed but
  // printed also raises this number, as documents have no check of their own for that.
  docs.twice = std::max(0L, t.documents_printed - docs.ok - docs.no_outcome);
  return rows;
}

// The extra descriptors the hub does not keep by design.
std::vector<std::string> unexplained(const std::vector<std::string>& added) {
  std::vector<std::string> out;
  for (const std::string& e : added) {
    // The whole list goes along with each entry, so the verdict on one descriptor can take the
    // others into account.
    if (!kept_by_design(added, e)) out.push_back(e);
  }
  return out;
}

std::string listed(const std::vector<std::string>& added) {
  return added.empty() ? "" : fmt::format(" (+ {})", fmt::join(added, ", "));
}

void check(std::vector<std::string>& failed, bool ok, std::string what) {
  // Printed before the text is moved into the list, which leaves the string unspecified.
  std::printf("  [%s] %s\n", ok ? "ok" : "FAIL", what.c_str());
  if (!ok) failed.push_back(std::move(what));
}

void print_samples(const Tally& t) {
  std::printf("\n%8s %8s %12s %10s %10s %6s %8s %8s %12s\n", "minute", "starts", "private KiB",
              "RSS KiB", "anon KiB", "fds", "+ffmpeg", "threads", "data bytes");
  for (const ProcSample& s : t.samples) {
    std::printf("%8.1f %8d %12ld %10ld %10ld %6ld %8ld %8ld %12ju\n", s.minute, s.starts,
                s.private_kib, s.rss_kib, s.anon_kib, s.fds, s.child_fds, s.threads, s.data_bytes);
  }
}

void print_vision(const Tally& t) {
  std::printf(
      "vision events: %ld raised, %ld delivered (%ld again), %ld still queued, %ld updates "
      "replaced by a newer one, %ld dropped by the outbox cap, %ld lost; occlusion events "
      "opened:",
      t.vision_raised, t.vision_delivered, t.vision_again, t.vision_pending, t.vision_replaced,
      t.vision_capped, t.vision_lost);
  for (const auto& [camera, n] : t.vision_opened) {
    const auto late = t.vision_opened_late.find(camera);
    // A camera without an entry for the time after the faults is shown as 0.
    std::printf(" %s %ld (%ld after the faults)", camera.c_str(), n,
                late == t.vision_opened_late.end() ? 0 : late->second);
  }
  std::printf("\n");
}

void check_vision(std::vector<std::string>& failed, const Tally& t) {
  // Only lost events fail. Those dropped by the cap are named in the text but accepted.
  check(failed, t.vision_lost == 0,
        fmt::format("vision events: none lost ({}), drops only by the outbox cap ({})",
                    t.vision_lost, t.vision_capped));
  // Walks the cameras in the map, so a silent camera is caught only because VisionCameras::collect
  // enters every camera with a zero first.
  for (const auto& [camera, n] : t.vision_opened_late) {
    check(failed, n > 0, fmt::format("{}: occlusion events after the faults ({})", camera, n));
  }
}

}  // namespace

std::vector<std::string> report(Tally& t, double run_minutes) {
  // Held to the end, and the mutex is not recursive: the caller must not hold it, and the helpers
  // called from here must not take it.
  std::lock_guard lock(t.mu);
  std::vector<std::string> failed;
  const auto rows = job_rows(t);
  std::printf("\n== soak report (%.1f min)\n", run_minutes);
  std::printf("%-10s %6s %6s %6s %7s %11s %8s %7s\n", "jobs", "sent", "acked", "ok", "failed",
              "no outcome", "printed", "twice");
  for (const auto& [kind, r] : rows) {
    std::printf("%-10s %6ld %6ld %6ld %7ld %11ld %8ld %7ld\n", kind.c_str(), r.sent, r.acked, r.ok,
                r.failed, r.no_outcome, r.printed, r.twice);
  }
  long received = 0;
  for (long n : t.weights_received) received += n;
  std::printf("\nweights: %ld sent to the scales, received on %zu connections: ", t.weights_sent,
              t.weights_received.size());
  for (long n : t.weights_received) std::printf("%ld ", n);
  std::printf("(reconnections %ld)\n", t.weight_reconnects);
  std::printf(
      "diagnostic events: %ld raised by failed jobs, %ld delivered (%ld again), %ld still "
      "queued, %ld lost\n",
      t.diag_raised, t.diag_delivered, t.diag_again, t.diag_pending, t.diag_lost);
  std::printf(
      "WES events: %ld raised by claimed jobs, %ld delivered (%ld again, %ld out of order), %ld "
      "still queued, %ld lost; %ld jobs not claimed\n",
      t.wes_raised, t.wes_delivered, t.wes_again, t.wes_out_of_order, t.wes_pending, t.wes_lost,
      t.wes_untaken);
  std::printf("video requests: %ld uploaded (%ld unreadable), %ld failed, %ld waiting\n",
              t.fetch_done, t.fetch_unreadable, t.fetch_failed, t.fetch_waiting);
  std::printf(
      "recording: %.1f min asked for, %ld segments, %ld readable by ffprobe, %ju bytes "
      "(cap %ju)\n",
      t.recording_minutes, t.segments, t.segments_readable, t.recording_bytes,
      t.recording_cap_bytes);
  std::printf("recording switches: %ld, %ld segments cut by a switch off, %ld of them readable\n",
              t.recording_switches, t.segments_cut, t.segments_cut_readable);
  if (t.vision) print_vision(t);
  std::printf("\n%-27s %7s %12s %12s\n", "fault", "minute", "fds", "threads");
  for (const FaultRecord& f : t.faults) {
    std::printf("%-27s %7.1f %5ld -> %-5ld %5ld -> %-5ld\n", f.name.c_str(), f.minute, f.fds_before,
                f.fds_after, f.threads_before, f.threads_after);
  }
  for (const std::string& why : t.skipped) std::printf("skipped: %s\n", why.c_str());
  print_samples(t);

  // The second half: steady work after the faults, at least half the run.
  std::vector<double> x, priv, rss, anon;
  for (const ProcSample& s : t.samples) {
    // Leaves out the start-up and the faults, whose jumps in memory would tilt the fitted line.
    if (s.minute < t.steady_from) continue;
    x.push_back(s.minute);
    priv.push_back(static_cast<double>(s.private_kib));
    rss.push_back(static_cast<double>(s.rss_kib));
    anon.push_back(static_cast<double>(s.anon_kib));
  }
  const double half = run_minutes - t.steady_from;
  // KiB per minute times minutes gives the growth in KiB: 40 KiB/min over 30 minutes is 1200 and
  // passes the 2048 limit, while 70 KiB/min is 2100 and fails. Using the fitted slope keeps a
  // single high sample at the end from deciding the result.
  const double rss_growth = slope(x, rss) * half, anon_growth = slope(x, anon) * half;
  std::printf(
      "\nsecond half (from minute %.1f): private %+.0f KiB/min, RSS %+.0f KiB/min (%+.0f KiB), "
      "anonymous %+.0f KiB/min (%+.0f KiB)\n",
      t.steady_from, slope(x, priv), slope(x, rss), rss_growth, slope(x, anon), anon_growth);

  std::printf("\nchecks:\n");
  for (const auto& [kind, r] : rows) {
    if (!r.examples.empty()) std::printf("  %s:%s\n", kind.c_str(), r.examples.c_str());
    check(failed, r.twice == 0, fmt::format("{}: no job printed twice ({})", kind, r.twice));
    check(failed, r.ok_not_printed == 0,
          fmt::format("{}: every job reported printed was printed ({} missing)", kind,
                      r.ok_not_printed));
    check(failed, r.failed_but_printed == 0,
          fmt::format("{}: no job reported failed was printed ({})", kind, r.failed_but_printed));
  }
  // Private_Clean counts the pages of shared libraries no other process maps at that moment,
  // so it moves with the machine's other programs; the anonymous share does not.
  check(failed, anon_growth <= 2048,
        fmt::format("anonymous growth over the second half {:.0f} KiB <= 2048", anon_growth));
  // Resident memory has the same limit as anonymous memory, so growth in mapped files counts here
  // too.
  check(failed, rss_growth <= 2048,
        fmt::format("resident growth over the second half {:.0f} KiB <= 2048", rss_growth));
  // Each extra descriptor named: only those the hub keeps by design may stay after a fault. A
  // queue journal is held open from its first use (a restarted hub opens the WES outbox the
  // first one left at once; the first failed label opens the diagnostic queue), and the cloud
  // clients may keep one more pooled connection; anything else is a leak.
  for (const FaultRecord& f : t.faults) {
    // A negative count is the default and means that no measurement followed the fault, so there
    // is nothing to compare.
    if (f.fds_after < 0) continue;
    // The descriptor totals are only printed; the verdict rests on what the added ones point at.
    // Threads are compared by number, and even one more than before fails.
    check(failed, unexplained(f.fds_added).empty() && f.threads_after <= f.threads_before,
          fmt::format("{}: descriptors {} -> {}{}, threads {} -> {}", f.name, f.fds_before,
                      f.fds_after, listed(f.fds_added), f.threads_before, f.threads_after));
  }
  // Unset means the comparison was not made and is passed over, whereas a set but empty list
  // passes the check.
  if (t.end_fds_added) {
    check(failed, unexplained(*t.end_fds_added).empty(),
          fmt::format("descriptors at the end as before the faults{}", listed(*t.end_fds_added)));
  }
  for (const ProcSample& s : t.samples) {
    if (s.data_bytes > t.data_cap_bytes) {
      check(failed, false,
            fmt::format("data directory {} bytes > {} at minute {:.1f}", s.data_bytes,
                        t.data_cap_bytes, s.minute));
      // Stops at the first sample over the cap, so one long excess gives one failed check. Staying
      // under the cap prints no line at all.
      break;
    }
  }
  check(failed, t.recording_bytes <= t.recording_cap_bytes, "recording within its directory");
  // Zero here means that recording did not come back after the faults, which the other segment
  // checks would miss, since 0 of 0 readable passes them.
  check(failed, t.segments_late > 0,
        fmt::format("recording after the faults ({} segments)", t.segments_late));
  check(failed, t.fetch_unreadable == 0,
        fmt::format("every uploaded window readable ({} not)", t.fetch_unreadable));
  check(failed, t.segments == t.segments_readable,
        fmt::format("every segment readable ({} of {})", t.segments_readable, t.segments));
  // Events still queued are printed above but do not fail the run; the same holds for the WES
  // events below.
  check(failed, t.diag_lost == 0 && t.diag_again == 0,
        fmt::format("diagnostic events: none lost ({}), none delivered twice ({})", t.diag_lost,
                    t.diag_again));
  check(failed, t.wes_lost == 0 && t.wes_again == 0 && t.wes_out_of_order == 0,
        fmt::format("WES events: none lost ({}), twice ({}) or out of order ({})", t.wes_lost,
                    t.wes_again, t.wes_out_of_order));
  // Without a switch the check is left out instead of passing on 0 of 0.
  if (t.recording_switches > 0) {
    check(failed, t.segments_cut == t.segments_cut_readable,
          fmt::format("every segment cut by a switch readable ({} of {})", t.segments_cut_readable,
                      t.segments_cut));
  }
  if (t.vision) check_vision(failed, t);
  // Notes are failures already established elsewhere, such as a camera that stopped serving its
  // stream, so each goes straight into the failed list.
  for (std::string& n : t.notes) check(failed, false, n);
  return failed;
}

}  // namespace hub::soak
