// Printing the current transaction's entry ticket or exit receipt, and what happens when
// that fails (entry cancelled in the cloud, alert 419, operator called).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "lane/lane.h"

namespace zivarar::control {

// The display's alert screen: (message, custom code, icon URL) → error.
using AlertFn = std::function<Error(const std::string& message, const std::string& customCode,
                                    const std::string& iconUrl)>;

// Hands the print-failure handling the display's alert and the URLs of the two
// print-failure icons (entry: ticket not printed, transaction cancelled; exit: receipt
// not printed). Until it is called no alert is shown.
void SetPrintAlert(AlertFn alert, std::string iconInUrl, std::string iconOutUrl);

// Prints the ticket (entry lane) or receipt (exit lane) of the current transaction,
// giving up after 2 seconds. On success the printed flag is set and
// tempTransactionTicket emptied; on failure printFailed runs and the error is returned
// ("print operation timed out" when the printer did not finish in time).
Error printTicket(Lane& c);

// The print-failure handling: on an entry lane cancel the gate-in; alert 419; help
// request "emergency_printer".
void printFailed(Lane& c);

}  // namespace zivarar::control
