// btree/pool.cpp - the node buffer pool: its one allocation, the maps of
// the open index files from node to buffer and the hash for what they
// cannot hold, the order of use, and claiming and giving back buffers.
#include "btree/pool.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "pager/frame.h"

namespace btree {

// Slots are made in raw room and freed without destruction.
static_assert(std::is_trivially_destructible_v<node_buffer>);

namespace {

// The order of use is a doubly linked list through the slots, the oldest
// at one end; taking a buffer out of it and putting it back at either end
// is constant work, whatever the pool's size.
void unlink_use(node_buffer& nb) {
    if (nb.newer >= 0) tree.buffers[nb.newer].older = nb.older;
    else tree.newest = nb.older;
    if (nb.older >= 0) tree.buffers[nb.older].newer = nb.newer;
    else tree.oldest = nb.newer;
    nb.newer = nb.older = -1;
}

void link_newest(node_buffer& nb) {
    nb.older = tree.newest;
    nb.newer = -1;
    if (tree.newest >= 0) tree.buffers[tree.newest].newer = nb.slot;
    else tree.oldest = nb.slot;
    tree.newest = nb.slot;
}

void link_oldest(node_buffer& nb) {
    nb.newer = tree.oldest;
    nb.older = -1;
    if (tree.oldest >= 0) tree.buffers[tree.oldest].older = nb.slot;
    else tree.newest = nb.slot;
    tree.oldest = nb.slot;
}

// The hash chains, for the buffers no map holds.
void chain_in(node_buffer& nb) {
    const uint32_t b = bucket_of(nb.position, nb.file_number);
    nb.chain = tree.buckets[b];
    tree.buckets[b] = nb.slot;
    ++tree.chained;
}

void chain_out(node_buffer& nb) {
    int16_t* link = &tree.buckets[bucket_of(nb.position, nb.file_number)];
    while (*link >= 0 && *link != nb.slot) link = &tree.buffers[*link].chain;
    if (*link == nb.slot) {
        *link = nb.chain;
        --tree.chained;
    }
    nb.chain = -1;
}

// Makes the map cover node number n, with room for the file to grow by a
// quarter; never beyond the nodes the header counts, so that a position
// from a damaged link does not make it large. False when it cannot.
bool grow_map(node_map& m, uint32_t n, int32_t nodes) {
    if (n >= uint32_t(nodes)) return false;
    const int64_t want = std::min<int64_t>(INT32_MAX, int64_t(nodes) + std::max<int64_t>(64, nodes / 4));
    auto* slots = static_cast<int16_t*>(std::realloc(m.slots, sizeof(int16_t) * size_t(want)));
    if (slots == nullptr) return false;
    for (int64_t i = m.length; i < want; ++i) slots[i] = -1;
    m.slots = slots;
    m.length = int32_t(want);
    return true;
}

// True when the map's entry for nb's node is nb; one that holds another
// buffer which no longer holds a node of that number is given up (a file
// number closed behind the map's back), so that it does not stand in the
// way for good.
bool map_in(node_buffer& nb) {
    const int16_t f = nb.file_number;
    if (nb.position <= 0 || f >= isam::engine.block_count || f >= isam::max_blocks) return false;
    isam::file_control& host = isam::host_of(isam::engine.files[f]);
    const int16_t h = host.file_number;
    if (h < 0 || h >= isam::max_blocks || host.node_size <= 0) return false;
    node_map& m = tree.maps[size_t(h)];
    if (m.node_size != host.node_size) {
        if (m.node_size != 0) return false;
        set_node_size(m, host.node_size);
    }
    tree.map_host[size_t(f)] = int8_t(h);
    const uint32_t n = node_number(m, nb.position);
    if (n >= uint32_t(m.length) && !grow_map(m, n, nodes_in_file(host))) return false;
    if (const int16_t held = m.slots[n]; held >= 0 && held != nb.slot) {
        const node_buffer& other = tree.buffers[held];
        if (map_entry(other.position, other.file_number) == &m.slots[n]) return false;
    }
    m.slots[n] = nb.slot;
    return true;
}

// A buffer holds a node (and is in its map or its bucket's chain) exactly
// while it names a file: bind_buffer is the only way in.
void unhash(node_buffer& nb) {
    if (nb.file_number < 0) return;
    if (int16_t* entry = map_entry(nb.position, nb.file_number); entry != nullptr && *entry == nb.slot)
        *entry = -1;
    else chain_out(nb);
}

// The map of a closing file and its members given up, its buffers all
// forgotten.
void drop_map(int16_t first, int16_t last) {
    if (first < 0 || first >= isam::max_blocks) return;
    node_map& m = tree.maps[size_t(first)];
    std::free(m.slots);
    m = node_map{};
    for (int16_t f = first; f <= last && f < isam::max_blocks; ++f) {
        if (tree.map_host[size_t(f)] == first) tree.map_host[size_t(f)] = -1;
    }
}

// Image i of the pool's one allocation: the buffers' in slot order, then
// the saved image and the check image.
uint8_t* image_at(int32_t i) {
    return tree.memory + (size_t(tree.max_node_size) + size_t(spare_entry_bytes)) * size_t(i);
}

}  // namespace

void unbind_buffer(node_buffer& nb) {
    unhash(nb);
    nb.position = -1;
    nb.file_number = -1;
}

void forget(node_buffer& nb) {
    unhash(nb);
    nb.position = -1;
    nb.file_number = -1;
    nb.state = buffer_state::clean;
    clear_cursor(nb);
    demote_buffer(nb);  // an empty buffer is the first to be taken again
}

void set_node_size(node_map& m, int16_t node_size) {
    // With l the bits of the node size rounded up, the multiplier is
    // 2^(31 + l) / node_size rounded up: below 2^32, so that its product
    // with a position stays below 2^63, and exact for every position
    // below 2^31.
    int l = 0;
    while ((1 << l) < node_size) ++l;
    m.node_size = node_size;
    m.shift = uint8_t(31 + l);
    const uint64_t p = uint64_t(1) << m.shift;
    m.multiplier = (p + uint64_t(node_size) - 1) / uint64_t(node_size);
}

void bind_buffer(node_buffer& nb, int32_t pos, int16_t file_number) {
    unhash(nb);
    nb.position = pos;
    nb.file_number = file_number;
    if (!map_in(nb)) chain_in(nb);
}

node_buffer* find_chained(int32_t pos, int16_t file_number) {
    for (int16_t i = tree.buckets[bucket_of(pos, file_number)]; i >= 0; i = tree.buffers[i].chain) {
        node_buffer& nb = tree.buffers[i];
        if (nb.position == pos && nb.file_number == file_number) return &nb;
    }
    return nullptr;
}

int16_t make_buffer_pool(int16_t count, int16_t max_node_size) {
    free_buffer_pool();
    if (count <= 0 || max_node_size <= node_header_size) return isam::err::bad_init_arguments;
    const size_t stride = size_t(max_node_size) + size_t(spare_entry_bytes);
    uint32_t buckets = 1;
    while (buckets < 2u * uint32_t(count)) buckets <<= 1;
    // Room only: a slot is made when first claimed, and the system gives
    // the pages as they are first touched.
    auto* slots = static_cast<node_buffer*>(std::malloc(sizeof(node_buffer) * size_t(count)));
    auto* memory = static_cast<uint8_t*>(std::calloc(size_t(count) + 2, stride));
    int16_t* heads = new (std::nothrow) int16_t[buckets];
    if (slots == nullptr || memory == nullptr || heads == nullptr) {
        std::free(slots);
        std::free(memory);
        delete[] heads;
        return isam::err::out_of_memory;
    }
    tree = tree_state{};
    tree.buffers = slots;
    tree.buffer_limit = count;
    tree.max_node_size = max_node_size;
    tree.memory = memory;
    tree.saved_image = image_at(count);
    tree.check_image = image_at(count + 1);
    tree.buckets = heads;
    tree.bucket_mask = buckets - 1;
    for (uint32_t b = 0; b < buckets; ++b) heads[b] = -1;
    return 0;
}

void free_buffer_pool() {
    for (node_map& m : tree.maps) std::free(m.slots);
    tree.maps = {};
    tree.map_host = no_map_hosts();
    tree.chained = 0;
    std::free(tree.buffers);  // node_buffer is trivially destructible
    std::free(tree.memory);
    delete[] tree.buckets;
    tree.buckets = nullptr;
    tree.buffers = nullptr;
    tree.memory = nullptr;
    tree.saved_image = nullptr;
    tree.check_image = nullptr;
    tree.buffer_count = 0;
    tree.buffer_limit = 0;
    tree.max_node_size = 0;
    tree.newest = tree.oldest = -1;
}

int16_t give_back_buffers(isam::file_control& host) {
    const int16_t first = host.file_number;
    const int16_t last = int16_t(first + (host.header.member_count > 0 ? host.header.member_count : 0));
    for (int16_t i = 0; i < tree.buffer_count; ++i) {
        node_buffer& nb = tree.buffers[i];
        if (nb.file_number < first || nb.file_number > last) continue;
        if (nb.state == buffer_state::pending) {
            if (host.header.update_flag == 0) isam::fatal_error(isam::fatal::dirty_buffer_at_close);
            if (int16_t rc = write_back(nb)) return rc;
        }
        forget(nb);
    }
    drop_map(first, last);
    return 0;
}

void make_newest(node_buffer& nb) {
    unlink_use(nb);
    link_newest(nb);
}

void make_oldest(node_buffer& nb) {
    unlink_use(nb);
    link_oldest(nb);
}

status_and<node_buffer*> claim_buffer(node_buffer* nb) {
    if (nb == nullptr && tree.buffer_count < tree.buffer_limit) {
        // A slot never used yet: made now, in slot order.
        const int16_t i = tree.buffer_count++;
        nb = new (&tree.buffers[i]) node_buffer{};
        nb->slot = i;
        nb->image = image_at(i);
        nb->entries = nb->image + node_header_size;
        link_newest(*nb);
        return {0, nb};
    }
    if (nb == nullptr) nb = &tree.buffers[tree.oldest];
    if (nb->state == buffer_state::pending && nb->file_number >= 0) {
        if (int16_t rc = write_back(*nb)) return {rc};
    }
    forget(*nb);
    return {0, nb};
}

}  // namespace btree
