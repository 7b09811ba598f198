// The checks of the live kind list, each made once, here, rather than in
// every unit that includes bank/kinds/live_kinds.h. This unit includes that
// header alone, so a model it leaves incomplete is incomplete here too.
#include "bank/kinds/live_kinds.h"

namespace kestrune::bank::kinds {

#define KESTRUNE_LIVE_CHECK_(Model, Saved)                                                           \
  static_assert(is_unbuilt_v<Model> || live_detail::Complete<Model>,                                 \
                #Saved ": the listed model " #Model " is not declared complete: include its header " \
                "in bank/kinds/live_kinds.h");                                                        \
  static_assert(is_unbuilt_v<Model> || !live_detail::Complete<Model> || KindModel<Model>,            \
                #Saved ": a listed kind must be a placeholder or offer the model surface "            \
                "(bank/kinds/model_surface.h)");
KESTRUNE_LIVE_KINDS(KESTRUNE_LIVE_CHECK_)
#undef KESTRUNE_LIVE_CHECK_

}  // namespace kestrune::bank::kinds
