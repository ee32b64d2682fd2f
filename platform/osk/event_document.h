// The event documents the engine queues for the agents, written in the grammar their reader
// accepts: an Event with the Click's Action and the State of the window's fields.
#pragma once

#include <string>
#include <string_view>

#include "platform/osk/frontend.h"

namespace osk {

// The event document of a Click on `id` in `root`'s window, as the engine queues it.
std::u16string EventDocument(const Element& root, std::u16string_view id);

// Escapes text for the content of an element of an event document: the markup characters
// become entities, and every unit the agents' reader does not take raw (control characters,
// surrogates, U+FFFE, U+FFFF) becomes a numeric reference to that unit.
void AppendEscaped(std::u16string& out, std::u16string_view text);

// Whether an event document can carry this ID in an attribute value, exactly as it is: the
// agents' reader takes attribute values as written, so '<', both quote kinds together and
// characters it refuses cannot appear.
bool CarriableId(std::u16string_view id);

}  // namespace osk
