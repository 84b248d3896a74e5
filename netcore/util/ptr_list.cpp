/*
 * Implements the pointer list's node operations and a tokenizer that stores a heap copy of each
 * token as a list value. The list links, counts and frees only its nodes. The tokenizer therefore
 * frees its token arrays itself before clearing the list.
 */
#include "util/ptr_list.h"

#include <cstring>

// Each call walks from the head, so a loop over all indexes takes quadratic time.
void* tvCPtrList::GetAt(int32_t index) {
  if (index < 0 || index >= count_) return nullptr;
  Node* node = head_;
  for (int32_t i = 0; i < index; ++i) node = node->next;
  cursor_ = node;
  return node->value;
}

void tvCPtrList::AddTail(void* value) {
  Node* node = new Node{value, tail_, nullptr};
  if (tail_) {
    tail_->next = node;
  } else {
    head_ = node;
  }
  tail_ = node;
  ++count_;
}

// Each conditional picks the neighbour's link, or the list end when there is no neighbour. This
// way head_ and tail_ stay right when the first or last node goes.
void tvCPtrList::Unlink(Node* node) {
  (node->prev ? node->prev->next : head_) = node->next;
  (node->next ? node->next->prev : tail_) = node->prev;
  if (cursor_ == node) cursor_ = nullptr;
  delete node;
  --count_;
}

void* tvCPtrList::RemoveAt(int32_t index) {
  if (index < 0 || index >= count_) return nullptr;
  Node* node = head_;
  for (int32_t i = 0; i < index; ++i) node = node->next;
  void* value = node->value;
  Unlink(node);
  cursor_ = head_;
  return value;
}

void* tvCPtrList::Remove(void* value) {
  for (Node* node = head_; node; node = node->next) {
    if (node->value == value) {
      Unlink(node);
      return value;
    }
  }
  return nullptr;
}

void tvCPtrList::RemoveAll() {
  Node* node = head_;
  while (node) {
    Node* next = node->next;
    delete node;
    node = next;
  }
  count_ = 0;
  head_ = tail_ = cursor_ = nullptr;
}

void tvCStringTokenizer::FreeTokens() {
  // The token arrays must be freed before RemoveAll, because the list drops its values without
  // freeing them.
  for (int32_t i = 0; i < tokens_.GetCount(); ++i) delete[] static_cast<char*>(tokens_.GetAt(i));
  tokens_.RemoveAll();
}

void tvCStringTokenizer::Split(const char* text, char separator) {
  FreeTokens();
  cursor_ = 0;
  if (text == nullptr) return;
  const char* p = text;
  while (*p) {
    while (*p && *p == separator) ++p;
    const char* begin = p;
    while (*p && *p != separator) ++p;
    if (p > begin) {
      size_t n = static_cast<size_t>(p - begin);
      char* token = new char[n + 1];
      std::memcpy(token, begin, n);
      token[n] = '\0';
      tokens_.AddTail(token);
    }
  }
}

const char* tvCStringTokenizer::NextToken() {
  const char* token = static_cast<const char*>(tokens_.GetAt(cursor_));
  // The cursor stops at the count, so calls past the end keep returning null instead of running
  // on.
  if (cursor_ < tokens_.GetCount()) ++cursor_;
  return token;
}
