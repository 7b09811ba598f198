// The one compiled copy of the stream view's writers.
#include "bank/stream/stream_view.h"

KESTRUNE_VIEW_WRITERS_(, kestrune::bank::stream::StreamView)
KESTRUNE_VIEW_WRITERS_(, kestrune::bank::stream::ModelView)
