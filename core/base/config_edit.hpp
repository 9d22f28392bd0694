#pragma once
// Lookups and changes of the entries of a HubConfig in memory; nothing here touches the file.
//
// Keys (device id, camera id) are compared byte for byte. Where a hand-edited file repeats a
// key, lookups and replacements take the first entry with it and removals take all of them.
// A caller that changes the live configuration holds its write lock across the change and the
// save. No operation checks the values it stores: the callers do.
//
// Lookups return a pointer into the configuration, or nullptr: under a read lock the caller
// copies what it needs before releasing it; under the write lock it may change the entry in
// place. The pointer is valid until the list it points into changes.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.hpp"
#include "core/base/secret.hpp"

namespace hub::base {

// Printers.

// The first printer with that device id, or nullptr.
const PrinterEntry* find_printer(const HubConfig& config, std::string_view device_id);
PrinterEntry* find_printer(HubConfig& config, std::string_view device_id);

// Replaces the first printer with the entry's id in place, else appends; then the first
// printer carrying each default flag keeps it and printers with other ids lose it.
void upsert_printer(HubConfig& config, PrinterEntry entry);

// Removes every printer with that id; true when at least one was removed.
bool remove_printer(HubConfig& config, std::string_view device_id);

// Sets the kind of the first printer with that id; a changed kind clears both of its default
// flags. False when no printer has that id.
bool set_printer_kind(HubConfig& config, std::string_view device_id, std::string_view kind);

// Removes every printer whose id is not kept; returns one entry per removed id (the first
// printer with it), in their former order.
std::vector<PrinterEntry> prune_unselected_printers(HubConfig& config,
                                                    std::span<const std::string> keep_ids);

// Scales.

// A default entry first clears every scale's default flag; then replaces the first scale with
// the entry's id in place, else appends.
void upsert_scale(HubConfig& config, ScaleEntry entry);

// Removes every scale with that id; true when at least one was removed.
bool remove_scale(HubConfig& config, std::string_view device_id);

// Makes the scales with that id the default and no other; false (nothing changes) when none
// has it.
bool set_default_scale(HubConfig& config, std::string_view device_id);

// Credentials of recording cameras (cratescope_rtsp_secrets) and of vision cameras
// (vision_rtsp_secrets); the same five operations on each list.

// The first entry with that camera id, or nullptr.
const RtspSecretEntry* find_cratescope_rtsp_secret(const HubConfig& config,
                                                   std::string_view camera_id);
const RtspSecretEntry* find_vision_rtsp_secret(const HubConfig& config, std::string_view camera_id);

// Whether an entry with that camera id exists.
bool has_cratescope_rtsp_secret(const HubConfig& config, std::string_view camera_id);
bool has_vision_rtsp_secret(const HubConfig& config, std::string_view camera_id);

// Gives the first entry with that camera id the user name and password, else appends one.
void set_cratescope_rtsp_secret(HubConfig& config, std::string_view camera_id, std::string username,
                                Secret password);
void set_vision_rtsp_secret(HubConfig& config, std::string_view camera_id, std::string username,
                            Secret password);

// Removes every entry with that camera id; true when at least one was removed.
bool clear_cratescope_rtsp_secret(HubConfig& config, std::string_view camera_id);
bool clear_vision_rtsp_secret(HubConfig& config, std::string_view camera_id);

// Paper sizes.

// A size given by a person or a print job: source "manual".
PaperSize manual_paper_size(float w_in, float h_in);

// Width "x" height, each written by format_inches: 4x6, 8.5x11.
std::string paper_size_label(const PaperSize& paper);

// Inches for people: a whole number when within 0.001 of its whole part, else at most two
// decimals without trailing zeros (3.9996 gives 4, 8.5 gives 8.5, 2.25 gives 2.25).
std::string format_inches(float inches);

}  // namespace hub::base
