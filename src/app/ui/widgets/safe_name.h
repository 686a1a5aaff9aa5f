#pragma once

#include <QString>

namespace tw {

// A name that came from the network (a desktop's name, a file name, the
// PC's error text), made fit to sit inside our own texts. Line breaks and
// other control characters become visible symbols, directional controls
// (overrides, embeddings, isolates, marks) become visible tags such as
// "[RLO]", and a name that holds right-to-left text is wrapped in a
// first-strong isolate, so it cannot reorder or hide what surrounds it.
// A name without any of these comes back unchanged.
// Show the result as plain text: it is not markup.
QString safeName(const QString &outside);

} // namespace tw
