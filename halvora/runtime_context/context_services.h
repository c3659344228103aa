#pragma once
// The event hub and the icon store that every holder of the context reaches
// through it (runtime_context->signals, ->icons), for the modules that load
// the context and not event_hub or glyph_store themselves.
#include "event_hub/event_hub.h"
#include "glyph_store/glyph_store.h"
#include "runtime_context/runtime_context.h"
