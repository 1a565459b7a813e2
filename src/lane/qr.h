// Codes from the ticket QR scanner: at an exit the entry ticket prices the exit (and an
// attendant's "QRCASH" code closes it as paid in cash once the fee is known); at an
// entry the code is the credential of a gate-in. The scanner's "restart" report calls
// the operator and restarts the process.
#pragma once

#include <string>

#include "lane/lane.h"

namespace zivarar::control {

// The scanner's callback; runs on a task of its own for each code.
void qrHandler(Lane& c, const std::string& data);
void qrHandlerIn(Lane& c, const std::string& data);
void qrHandlerOut(Lane& c, const std::string& data);
void qrHandlerOutCash(Lane& c, const std::string& data);

}  // namespace zivarar::control
