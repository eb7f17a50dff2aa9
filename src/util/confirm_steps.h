#pragma once
// The walk through a guarded confirmation of three steps, forward only: the second step opens
// once the first step's box is ticked, the last once both boxes are; only the last step runs the
// action, under a condition of its own. `Step` is the dialog's enum of its three steps, in order.
#include <type_traits>

namespace velto::confirm_steps {

template <class Step>
constexpr int index(Step step) {
    static_assert(std::is_enum_v<Step>);
    return static_cast<int>(step);
}

template <class Step>
constexpr bool is_last(Step step) {
    return index(step) == 2;
}

template <class Step>
constexpr bool can_advance(Step step, bool first_checked, bool second_checked) {
    switch (index(step)) {
        case 0: return first_checked;
        case 1: return first_checked && second_checked;
        default: return false;
    }
}

// The step that follows `step`; the last one has none and stays.
template <class Step>
constexpr Step next(Step step) {
    return is_last(step) ? step : static_cast<Step>(index(step) + 1);
}

}  // namespace velto::confirm_steps
