#pragma once
// The one way a session lets go of a connection whose top layer is the HTTP layer, from wherever
// it happens (also inside the connection's own callbacks).

#include "object/smart_ptr.h"

// Clears the HTTP layer's listener first, so that nothing the close raises comes back to the
// session; closes the connection when asked (not when it is closing already); hands it to the
// collector, which releases it by a later sweep; and empties the holder. An empty holder is left
// alone.
void nwDropHttpConnection(tvSmartPtr& connection, bool close);
