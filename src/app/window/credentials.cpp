// Reading the stored API keys.
#include "window/adapt_window.h"

namespace tovra::app {

// Until the keychain is wired in, no key is stored: the one provider maps to
// the empty text, which is what an absent keychain entry gives as well.
Credentials AdaptWindow::load_credentials() { return {{"gemini", ""}}; }

}  // namespace tovra::app
