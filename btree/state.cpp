// btree/state.cpp - the index subsystem's state and its reset.
#include "btree/state.h"

#include "btree/pool.h"

namespace btree {

void reset_tree() {
    free_buffer_pool();
    tree = tree_state{};
}

}  // namespace btree
