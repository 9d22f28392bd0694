#pragma once
// The printer actions of the WebSocket endpoint: they read the request's params, call the print
// service and build the reply.
#include "core/print/print_service.hpp"
#include "core/ws/action_table.hpp"

namespace hub::print {

// Adds "device.register", "printer.list", "printer.print", "printer.status" and
// "printer.set_default", each for paired clients, calling `service`, which must outlive the
// table.
void register_print_actions(ws::ActionTable& table, PrintService& service);

}  // namespace hub::print
