// The lists' sort: a quicksort over indices that compares entries with the pivot
// entry and exchanges entries in place, so a comparison by index (a string list's
// custom sort) sees the list as it is at that moment. The scans stop at the range's
// ends, so an inconsistent comparison gives a muddled order but never runs off the list.
#pragma once

namespace vclrtl {

// compare(i, j) < 0 when entry i belongs before entry j; exchange(i, j) swaps them.
template <typename Compare, typename Exchange>
void QuickSort(int left, int right, const Compare& compare, const Exchange& exchange) {
    while (left < right) {
        int i = left;
        int j = right;
        int pivot = left + (right - left) / 2;
        do {
            while (i < right && compare(i, pivot) < 0)
                ++i;
            while (j > left && compare(j, pivot) > 0)
                --j;
            if (i <= j) {
                if (i != j)
                    exchange(i, j);
                if (pivot == i)
                    pivot = j;
                else if (pivot == j)
                    pivot = i;
                ++i;
                --j;
            }
        } while (i <= j);
        if (left < j)
            QuickSort(left, j, compare, exchange);
        left = i;
    }
}

} // namespace vclrtl
