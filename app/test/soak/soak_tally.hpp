#pragma once
// What the soak counted, and the report table with its checks.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/test/soak/station_hub.hpp"

namespace hub::soak {

// One job as its sender saw it.
struct SentJob {
  std::string kind;             // "label", "document", "cloud"
  std::string marker;           // found in the printed bytes (labels and cloud jobs)
  bool acked = false;           // the hub took it (a job id, or the cloud row claimed)
  std::string outcome;          // "ok", "failed", "" (none: the hub went away first)
  bool expect_failure = false;  // sent to a printer in a fault
  std::string job_id;           // the hub's, once acknowledged
};

// A fault injected, with the hub's descriptors and threads before it and after it settled.
struct FaultRecord {
  std::string name;
  double minute = 0;
  long fds_before = -1, threads_before = -1;
  long fds_after = -1, threads_after = -1;
  std::vector<std::string> fds_added;  // what the extra descriptors point at, once settled
};

struct Tally {
  std::mutex mu;
  std::vector<SentJob> jobs;
  std::map<std::string, int> printed;  // marker -> times seen at the printers
  long documents_printed = 0;          // completed jobs of the print queue
  long weights_sent = 0;
  std::vector<long> weights_received;  // per streaming connection
  long weight_reconnects = 0;
  std::vector<ProcSample> samples;
  double steady_from = 0;  // the minute the last fault had settled
  std::vector<FaultRecord> faults;
  std::vector<std::string> skipped;  // faults this machine cannot make, and why
  // The descriptors the hub holds at the end that it did not before the first fault.
  std::optional<std::vector<std::string>> end_fds_added;
  double recording_minutes = 0;  // asked for: the minutes it was switched on
  // Recording switched off and on: switches, segments cut by a switch off, those that play.
  long recording_switches = 0, segments_cut = 0, segments_cut_readable = 0;
  long segments = 0, segments_readable = 0;
  long segments_late = 0;
  // Requests for the video of packing windows: answered, failed, waiting, uploaded unreadable.
  long fetch_done = 0, fetch_failed = 0, fetch_waiting = 0,
       fetch_unreadable = 0;  // written in the second half, after every fault
  std::uintmax_t recording_bytes = 0, recording_cap_bytes = 0;
  std::uintmax_t data_cap_bytes = 0;
  // Diagnostic events: those of failed jobs, uploaded (distinct, and again), still queued.
  long diag_raised = 0, diag_delivered = 0, diag_again = 0, diag_pending = 0, diag_lost = 0;
  // WES events: of the jobs the hub claimed, delivered, again, out of order, still queued.
  long wes_raised = 0, wes_delivered = 0, wes_again = 0, wes_out_of_order = 0, wes_pending = 0,
       wes_lost = 0, wes_untaken = 0;
  // Vision detector events: queued by the hub, delivered to the cloud (and again), still
  // queued, replaced in the queue by a newer update of their event, dropped by the outbox's
  // cap, lost; occlusion events opened per camera, in all and after the faults.
  long vision_raised = 0, vision_delivered = 0, vision_again = 0, vision_pending = 0,
       vision_replaced = 0, vision_capped = 0, vision_lost = 0;
  std::map<std::string, long> vision_opened, vision_opened_late;
  bool vision = false;             // the vision cameras ran
  std::vector<std::string> notes;  // failed checks
};

// Prints the table; returns the failed checks.
std::vector<std::string> report(Tally& t, double run_minutes);

// Least-squares slope of `y` over `x`.
double slope(const std::vector<double>& x, const std::vector<double>& y);

}  // namespace hub::soak
