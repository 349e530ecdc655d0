// One viewing of a trace log: the file checks of ShowLogFile, then the progress window that loads
// the log into the results window and shows it until the user closes it.
#pragma once

#include "platform/com/types.h"

#include <filesystem>
#include <functional>

namespace zrl::lorimel {

class ResultsForm;

// The style sheet of a log: "<log>.xsl", else for "<name>.old.xml" "<name>.xsl"; empty when
// neither exists.
std::filesystem::path StyleSheetFor(const std::filesystem::path& log);

// Shows the log; `shown` is true when the style sheet and the log were both read. Fails with
// RPC_E_WRONG_THREAD when the calling thread cannot show windows.
HRESULT ShowLogFile(const std::filesystem::path& log, bool showFileErrors, bool& shown);

// Called with the results window once it is open (for tests that drive the window).
void SetResultsOpenedHook(std::function<void(ResultsForm&)> hook);

} // namespace zrl::lorimel
