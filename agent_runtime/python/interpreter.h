// Which interpreter the module belongs to: the first one that initialises it. Python
// objects and the lock bookkeeping of a turn are only sound within that interpreter.
// Lock held.
#pragma once

namespace orvanti::agent::py {

// True when the calling interpreter owns the module; the first caller becomes its owner.
bool claim_current_interpreter() noexcept;

}  // namespace orvanti::agent::py
