/*
 * Keeps each list as a ring of prev/next links closed by a sentinel, so linking and unlinking need
 * no special case at either end. The element functions step back from an element pointer to the
 * node around it and leave the relinking to the link functions, which know nothing of lengths or
 * bytes. The count lives in the handle, apart from the ring: the lowest-level moves change links
 * alone, and their callers put the counts right. A handle has to be initialised first, and once
 * destroyed its null sentinel makes the usability check refuse it.
 */
#include "publiclib/containers/list.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Bytes of an element node holding len bytes: the bytes are padded to 8.
const uint64_t kMinElementBytes = 8;

// A list whose sentinel was freed by list_destroy (or never made) is unusable.
bool Usable(const list_t* list) { return list != nullptr && list->sentinel != nullptr; }

// Inverse of __trans_op_node_to_node_data. It also works on the end position, because list_init
// allocates the sentinel as a full list_data_node_t with a length field of its own.
list_node_t* NodeOfElement(void* element) {
  return reinterpret_cast<list_node_t*>(static_cast<char*>(element) -
                                        offsetof(list_data_node_t, len));
}

// Without a view function the comparator receives the bare link node.
void* ViewOf(list_view_fn view, list_node_t* node) {
  return view != nullptr ? view(node) : static_cast<void*>(node);
}

list_node_t* AllocElementNode(const void* data, uint64_t len) {
  // A length of 3 reserves 8 bytes, the last 5 zeroed below; a length of 20 reserves exactly 20,
  // so this is a minimum and not a rounding.
  uint64_t bytes = len < kMinElementBytes ? kMinElementBytes : len;
  // Keeps the addition below from wrapping, which would give a small block and let the memcpy run
  // past its end.
  if (bytes > SIZE_MAX - sizeof(list_data_node_t)) return nullptr;
  size_t total = sizeof(list_data_node_t) + static_cast<size_t>(bytes);
  list_data_node_t* node = static_cast<list_data_node_t*>(malloc(total));
  if (node == nullptr) return nullptr;
  node->link.prev = node->link.next = nullptr;
  node->len = len;
  unsigned char* dst = reinterpret_cast<unsigned char*>(node + 1);
  memcpy(dst, data, static_cast<size_t>(len));
  if (len < bytes) memset(dst + len, 0, static_cast<size_t>(bytes - len));
  return &node->link;
}

// Valid only for nodes embedded in a list_data_node_t, since it reads the length behind the links.
// The copy comes back unlinked and belongs to the caller until it is inserted.
list_node_t* CopyElementNode(const list_node_t* node) {
  const list_data_node_t* src = reinterpret_cast<const list_data_node_t*>(node);
  return AllocElementNode(src + 1, src->len);
}

// A null node gives an iterator with a null element, which ItNode rejects, so stepping such an
// iterator returns 0 instead of touching memory.
list_iterator_t MakeIt(list_t* list, list_node_t* node) {
  list_iterator_t it;
  it.list = list;
  it.element = node != nullptr ? __trans_op_node_to_node_data(node) : nullptr;
  return it;
}

// The iterator's node, or null when the iterator cannot be used.
list_node_t* ItNode(const list_iterator_t* it) {
  if (it == nullptr || !Usable(it->list) || it->element == nullptr) return nullptr;
  return NodeOfElement(it->element);
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- link layer

list_t* list_op_init(list_t* list, list_node_t* sentinel, list_view_fn view) {
  if (list == nullptr || sentinel == nullptr) return nullptr;
  // A sentinel linked to itself is the empty ring. The handle and the first and last nodes keep
  // its address, so it must stay in place for as long as the list is used.
  sentinel->prev = sentinel->next = sentinel;
  list->count = 0;
  list->sentinel = sentinel;
  list->view = view;
  return list;
}

// With a null freeNode the nodes are merely dropped from the ring, and releasing them is left to
// whoever owns them.
void list_op_clear(list_t* list, list_free_node_fn freeNode) {
  if (!Usable(list)) return;
  list_node_t* s = list->sentinel;
  list_node_t* node = s->next;
  while (node != s) {
    // Read before the callback, which may free the node and its links with it.
    list_node_t* next = node->next;
    if (freeNode != nullptr) freeNode(list, node);
    node = next;
  }
  s->prev = s->next = s;
  list->count = 0;
}

// The sentinel goes through the same callback as the nodes, so with a non-null freeNode it must
// have been allocated in a way that callback can release. A second call does nothing, because the
// sentinel is null by then.
void list_op_destroy(list_t* list, list_free_node_fn freeNode) {
  if (!Usable(list)) return;
  list_op_clear(list, freeNode);
  list_node_t* s = list->sentinel;
  list->sentinel = nullptr;  // the handle must not keep a freed sentinel
  if (freeNode != nullptr) freeNode(list, s);
}

// Appends to what target already holds. When copyNode fails, the copies made so far stay linked in
// target, and the caller has to clear them, as list_copy does by freeing the whole list.
list_t* list_op_copy(const list_t* source, list_t* target, list_copy_node_fn copyNode) {
  if (!Usable(source) || !Usable(target) || copyNode == nullptr) return nullptr;
  const list_node_t* s = source->sentinel;
  for (const list_node_t* node = s->next; node != s; node = node->next) {
    list_node_t* copy = copyNode(node);
    if (copy == nullptr) return nullptr;
    list_op_insert(target, target->sentinel, copy);
  }
  return target;
}

// Links node in front of position; passing the sentinel therefore appends, and passing
// sentinel->next prepends. The old predecessor must be linked to node before position->prev is
// overwritten, as that field is the way to reach it.
void list_op_insert(list_t* list, list_node_t* position, list_node_t* node) {
  if (list == nullptr || position == nullptr || node == nullptr) return;
  node->next = position;
  node->prev = position->prev;
  position->prev->next = node;
  position->prev = node;
  ++list->count;
}

// Unlinks without freeing: the node passes to the caller, and the return value is its successor,
// which is the sentinel when the last element was removed. The sentinel itself is refused, since
// removing it would break the ring.
list_node_t* list_op_erase(list_t* list, list_node_t* node) {
  if (!Usable(list) || node == nullptr || node == list->sentinel) return nullptr;
  list_node_t* next = node->next;
  node->prev->next = next;
  next->prev = node->prev;
  node->prev = node->next = nullptr;
  --list->count;
  return next;
}

// Swaps the two links of every node, the sentinel included, which exchanges first and last. The
// do-while is needed because the walk starts on the very node that ends it; on an empty list it
// swaps two equal links.
void list_op_reverse(list_t* list) {
  if (!Usable(list)) return;
  list_node_t* node = list->sentinel;
  do {
    list_node_t* next = node->next;
    node->next = node->prev;
    node->prev = next;
    node = next;
  } while (node != list->sentinel);
}

// Exchanges the contents while each handle keeps its own sentinel, so sentinels that live on the
// stack, as in list_op_sort, never end up in another list. Views and counts travel with the nodes.
void list_op_swap(list_t* a, list_t* b) {
  if (!Usable(a) || !Usable(b) || a == b) return;
  list_node_t* sa = a->sentinel;
  list_node_t* sb = b->sentinel;
  // The ends of a are saved because its sentinel is overwritten before b is relinked.
  list_node_t* aFirst = sa->next;
  list_node_t* aLast = sa->prev;
  bool aEmpty = aFirst == sa;
  // An empty ring needs its own branch: its links point at sb, and copying them would tie sa to
  // the other list's sentinel.
  if (sb->next == sb) {
    sa->next = sa->prev = sa;
  } else {
    sa->next = sb->next;
    sa->prev = sb->prev;
    sa->next->prev = sa;
    sa->prev->next = sa;
  }
  if (aEmpty) {
    sb->next = sb->prev = sb;
  } else {
    sb->next = aFirst;
    sb->prev = aLast;
    aFirst->prev = sb;
    aLast->next = sb;
  }
  uint64_t count = a->count;
  a->count = b->count;
  b->count = count;
  list_view_fn view = a->view;
  a->view = b->view;
  b->view = view;
}

// Moves the nodes from first up to but not including last in front of position, in constant time
// and without touching a count. In a ring S A B C, moving first C, last S before A gives S C A B.
// The early returns cover the cases where nothing would move or position is an end of the range; a
// position deeper inside the range is not detected here, so callers must exclude it.
void list_op_transfer(list_node_t* position, list_node_t* first, list_node_t* last) {
  if (position == nullptr || first == nullptr || last == nullptr) return;
  if (first == last || position == last || position == first) return;
  // Taken now, because last->prev is redirected when the range is unlinked.
  list_node_t* lastIn = last->prev;
  // Unlink first..lastIn from its ring.
  first->prev->next = last;
  last->prev = first->prev;
  // Link it before position.
  list_node_t* before = position->prev;
  before->next = first;
  first->prev = before;
  lastIn->next = position;
  position->prev = lastIn;
}

void list_op_splice(list_t* list, list_node_t* position, list_t* source, list_node_t* first,
                    list_node_t* last) {
  if (!Usable(list) || !Usable(source) || position == nullptr || first == nullptr ||
      last == nullptr || first == last)
    return;
  // Count the moved nodes; a range that runs into the sentinel (last not after
  // first) or that holds position would tear the rings apart.
  uint64_t moved = 0;
  // Walking the range makes a splice linear in the nodes moved, but the handles need the number.
  // When list and source are the same, the two count updates below cancel out.
  for (list_node_t* node = first; node != last; node = node->next) {
    if (node == source->sentinel || node == position) return;
    ++moved;
  }
  list_op_transfer(position, first, last);
  source->count -= moved;
  list->count += moved;
}

void list_op_splice_list(list_t* list, list_node_t* position, list_t* source) {
  if (!Usable(list) || !Usable(source) || position == nullptr || list == source) return;
  list_node_t* s = source->sentinel;
  if (s->next == s) return;
  // Passing the source's sentinel as the end moves its whole ring and leaves that sentinel linked
  // to itself, so no walk is needed and the count is taken over as it stands.
  list_op_transfer(position, s->next, s);
  list->count += source->count;
  source->count = 0;
}

void list_op_merge_node(list_node_t* first1, list_node_t* end1, list_node_t* first2,
                        list_node_t* end2, list_cmp_fn cmp, list_view_fn view) {
  if (first1 == nullptr || end1 == nullptr || first2 == nullptr || end2 == nullptr ||
      cmp == nullptr)
    return;
  // Nodes of the second run are moved one at a time in front of the first larger node of the first
  // run. With 1 4 and 2 3 5, first 2 and then 3 go before 4, and the leftover 5 is appended after
  // the loop. Both runs must already be sorted. The strict comparison leaves equal elements of the
  // first run in front, which makes the merge stable.
  while (first1 != end1 && first2 != end2) {
    if (cmp(ViewOf(view, first2), ViewOf(view, first1)) < 0) {
      list_node_t* next = first2->next;
      list_op_transfer(first1, first2, next);
      first2 = next;
    } else {
      first1 = first1->next;
    }
  }
  if (first2 != end2) list_op_transfer(end1, first2, end2);
}

// Empties the ring of other but leaves both counts as they were; list_op_merge adds them up, and
// list_op_sort restores its total at the end.
void list_op_merge_only(list_t* list, list_t* other, list_cmp_fn cmp) {
  if (!Usable(list) || !Usable(other) || list == other || cmp == nullptr) return;
  list_op_merge_node(list->sentinel->next, list->sentinel, other->sentinel->next, other->sentinel,
                     cmp, list->view);
}

void list_op_merge(list_t* list, list_t* other, list_cmp_fn cmp) {
  if (!Usable(list) || !Usable(other) || list == other || cmp == nullptr) return;
  list_op_merge_only(list, other, cmp);
  list->count += other->count;
  other->count = 0;
}

// Stable bottom-up merge sort that works like adding 1 to a binary number: each node taken from
// the list is a carry that merges with full buckets until it finds an empty one. After three
// elements, bucket 1 holds the first two sorted and bucket 0 holds the third. Nothing is
// allocated; the helper sentinels are on the stack.
void list_op_sort(list_t* list, list_cmp_fn cmp) {
  if (!Usable(list) || cmp == nullptr) return;
  list_node_t* s = list->sentinel;
  if (s->next == s || s->next->next == s) return;
  // Saved because the transfers ignore counts and the final swap would leave the bucket's count of
  // 0 in the handle.
  const uint64_t count = list->count;

  // Bucket i holds a sorted run of 2^i elements or nothing; 64 buckets hold
  // more elements than any address space.
  enum { kBuckets = 64 };
  list_node_t carrySentinel;
  list_t carry;
  list_op_init(&carry, &carrySentinel, list->view);
  list_node_t bucketSentinel[kBuckets];
  list_t bucket[kBuckets];
  for (int i = 0; i < kBuckets; ++i) list_op_init(&bucket[i], &bucketSentinel[i], list->view);

  int fill = 0;
  while (s->next != s) {
    list_op_transfer(carry.sentinel, s->next, s->next->next);
    int i = 0;
    while (i < fill && bucket[i].sentinel->next != bucket[i].sentinel) {
      // The bucket's elements came earlier: they stay first on ties.
      list_op_merge_only(&bucket[i], &carry, cmp);
      // The merge emptied the carry, so this swap both picks up the doubled run and leaves the
      // bucket empty for later elements.
      list_op_swap(&carry, &bucket[i]);
      ++i;
    }
    list_op_swap(&carry, &bucket[i]);
    if (i == fill) ++fill;
  }
  // Higher buckets hold earlier elements, so the higher one is the first run in each merge and
  // ties keep their original order. An empty bucket on either side is harmless.
  for (int i = 1; i < fill; ++i) list_op_merge_only(&bucket[i], &bucket[i - 1], cmp);
  list_op_swap(list, &bucket[fill - 1]);
  list->count = count;
}

// Fewer than two elements, or an unusable list, count as sorted even without a comparator; with
// two or more, a null comparator gives 0. Equal neighbours are in order.
int list_op_is_sorted(const list_t* list, list_cmp_fn cmp) {
  if (!Usable(list)) return 1;
  list_node_t* s = list->sentinel;
  if (s->next == s || s->next->next == s) return 1;
  if (cmp == nullptr) return 0;
  for (list_node_t* a = s->next; a->next != s; a = a->next) {
    if (cmp(ViewOf(list->view, a), ViewOf(list->view, a->next)) > 0) return 0;
  }
  return 1;
}

int __list_insert(list_t* list, list_node_t* position, const void* data, uint64_t len) {
  if (list == nullptr || position == nullptr || data == nullptr || len == 0) return -5;
  list_node_t* node = AllocElementNode(data, len);
  if (node == nullptr) return -1;
  list_op_insert(list, position, node);
  return 0;
}

void __free_op_node(list_t* /*list*/, list_node_t* node) { free(node); }

// The cast relies on link being the first member of list_data_node_t, so a node and its element
// share one address.
void* __trans_op_node_to_node_data(list_node_t* node) {
  return &reinterpret_cast<list_data_node_t*>(node)->len;
}

// ------------------------------------------------------------- element layer

list_t* list_init(list_t* list) {
  if (list == nullptr) return nullptr;
  // A full data node, not a bare link, so that the end iterator's element pointer addresses a
  // real, zero length.
  list_data_node_t* sentinel = static_cast<list_data_node_t*>(calloc(1, sizeof(list_data_node_t)));
  if (sentinel == nullptr) return nullptr;
  return list_op_init(list, &sentinel->link, __trans_op_node_to_node_data);
}

list_t* list_destroy(list_t* list) {
  if (list == nullptr) return nullptr;
  list_op_destroy(list, __free_op_node);
  return list;
}

list_t* list_create(void) {
  list_t* list = static_cast<list_t*>(malloc(sizeof(list_t)));
  if (list == nullptr) return nullptr;
  if (list_init(list) == nullptr) {
    free(list);
    return nullptr;
  }
  return list;
}

void list_free(list_t* list) {
  if (list == nullptr) return;
  list_destroy(list);
  free(list);
}

void list_clear(list_t* list) { list_op_clear(list, __free_op_node); }

list_t* list_copy(const list_t* list) {
  if (!Usable(list)) return nullptr;
  list_t* copy = list_create();
  if (copy == nullptr) return nullptr;
  if (list_op_copy(list, copy, CopyElementNode) == nullptr) {
    list_free(copy);
    return nullptr;
  }
  return copy;
}

// Replaces the contents of self with copies of the range, last excluded. A range within self is
// refused because self is cleared before copying and its nodes would be gone. If last does not
// follow first, copying stops at the source's sentinel.
list_t* list_assign(list_t* self, list_iterator_t first, list_iterator_t last) {
  if (!Usable(self) || !Usable(first.list) || first.list != last.list || self == first.list ||
      first.element == nullptr || last.element == nullptr)
    return nullptr;
  list_clear(self);
  list_node_t* end = NodeOfElement(last.element);
  list_node_t* s = first.list->sentinel;
  for (list_node_t* node = NodeOfElement(first.element); node != end && node != s;
       node = node->next) {
    list_node_t* copy = CopyElementNode(node);
    if (copy == nullptr) {
      // Report the failure rather than a silently shortened copy.
      list_clear(self);
      return nullptr;
    }
    list_op_insert(self, self->sentinel, copy);
  }
  return self;
}

int list_empty(const list_t* list) {
  return !Usable(list) || list->sentinel->next == list->sentinel ? 1 : 0;
}

uint64_t list_size(const list_t* list) { return list != nullptr ? list->count : 0; }

list_iterator_t list_begin(list_t* list) {
  return MakeIt(list, Usable(list) ? list->sentinel->next : nullptr);
}

list_iterator_t list_last(list_t* list) {
  return MakeIt(list, Usable(list) ? list->sentinel->prev : nullptr);
}

list_iterator_t list_end(list_t* list) {
  return MakeIt(list, Usable(list) ? list->sentinel : nullptr);
}

// Stepping from the last element succeeds and lands on the end; a step from the end returns 0 and
// leaves the iterator alone. Accordingly list_has_next is 1 on the last element.
int list_next(list_iterator_t* it) {
  list_node_t* node = ItNode(it);
  if (node == nullptr || node == it->list->sentinel) return 0;
  it->element = __trans_op_node_to_node_data(node->next);
  return 1;
}

// Never moves onto the sentinel: at the first element, or at the end of an empty list, it returns
// 0 without moving.
int list_prev(list_iterator_t* it) {
  list_node_t* node = ItNode(it);
  if (node == nullptr || node->prev == it->list->sentinel) return 0;
  it->element = __trans_op_node_to_node_data(node->prev);
  return 1;
}

// On a 0 result the iterator stays where the steps ran out; it is not put back.
int list_next_n(list_iterator_t* it, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    if (!list_next(it)) return 0;
  }
  return 1;
}

int list_prev_n(list_iterator_t* it, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    if (!list_prev(it)) return 0;
  }
  return 1;
}

int list_has_next(const list_iterator_t* it) {
  list_node_t* node = ItNode(it);
  return node != nullptr && node != it->list->sentinel ? 1 : 0;
}

int list_has_prev(const list_iterator_t* it) {
  list_node_t* node = ItNode(it);
  return node != nullptr && node->prev != it->list->sentinel ? 1 : 0;
}

int list_is_end(const list_iterator_t* it) {
  list_node_t* node = ItNode(it);
  return node != nullptr && node == it->list->sentinel ? 1 : 0;
}

int list_equal_it(const list_iterator_t* a, const list_iterator_t* b) {
  if (a == nullptr || b == nullptr) return 0;
  if (a == b) return 1;
  return a->list != nullptr && a->list == b->list && a->element == b->element ? 1 : 0;
}

int list_push_back(list_t* list, const void* data, uint64_t len) {
  if (!Usable(list)) return -5;
  return __list_insert(list, list->sentinel, data, len);
}

int list_push_front(list_t* list, const void* data, uint64_t len) {
  if (!Usable(list)) return -5;
  return __list_insert(list, list->sentinel->next, data, len);
}

// The new element goes in front of the iterator, which keeps pointing at its old element; at the
// end position this appends.
int list_insert(list_iterator_t* it, const void* data, uint64_t len) {
  list_node_t* node = ItNode(it);
  if (node == nullptr) return -5;
  return __list_insert(it->list, node, data, len);
}

// Returns the position after the removed element, taken before the node is freed. Other iterators
// on that element become invalid. A refused call gives a null element, which differs from the end
// position.
list_iterator_t list_erase(list_t* list, void* element) {
  list_iterator_t none;
  none.list = list;
  none.element = nullptr;
  if (!Usable(list) || element == nullptr) return none;
  list_node_t* node = NodeOfElement(element);
  if (node == list->sentinel) return none;
  list_node_t* next = list_op_erase(list, node);
  __free_op_node(list, node);
  return MakeIt(list, next);
}

void list_reverse(list_t* list) { list_op_reverse(list); }

void list_swap(list_t* a, list_t* b) { list_op_swap(a, b); }

// Ownership is judged by the list handles inside the iterators, so an iterator taken before its
// element moved to another list is refused or misplaced; obtain new ones after a splice.
void list_splice(list_t* list, list_iterator_t pos, list_t* other, list_iterator_t first,
                 list_iterator_t last) {
  if (!Usable(list) || !Usable(other) || pos.list != list || first.list != other ||
      last.list != other || pos.element == nullptr || first.element == nullptr ||
      last.element == nullptr)
    return;
  list_op_splice(list, NodeOfElement(pos.element), other, NodeOfElement(first.element),
                 NodeOfElement(last.element));
}

void list_splice_list(list_t* list, list_iterator_t pos, list_t* other) {
  if (!Usable(list) || pos.list != list || pos.element == nullptr) return;
  list_op_splice_list(list, NodeOfElement(pos.element), other);
}

void list_merge(list_t* list, list_t* other, list_cmp_fn cmp) { list_op_merge(list, other, cmp); }

void list_sort(list_t* list, list_cmp_fn cmp) { list_op_sort(list, cmp); }

int list_is_sorted(const list_t* list, list_cmp_fn cmp) { return list_op_is_sorted(list, cmp); }

}  // extern "C"
