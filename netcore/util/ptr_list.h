#pragma once
// A doubly linked list of pointer-sized values. The list owns its nodes, never the values.

#include <cstdint>

class tvCPtrList {
 public:
  tvCPtrList() = default;
  tvCPtrList(const tvCPtrList&) = delete;
  tvCPtrList& operator=(const tvCPtrList&) = delete;
  ~tvCPtrList() { RemoveAll(); }

  int32_t GetCount() const { return count_; }
  // Null for a negative index or one past the end; the node reached becomes the cursor.
  void* GetAt(int32_t index);
  void* GetHead() const { return head_ ? head_->value : nullptr; }
  void AddTail(void* value);
  // Unlinks the node at the index and returns its value (null when none); the cursor goes to
  // the head.
  void* RemoveAt(int32_t index);
  // Unlinks the first node holding the value; returns the value, null when no node holds it.
  void* Remove(void* value);
  void RemoveAll();

 private:
  struct Node {
    void* value;
    Node* prev;
    Node* next;
  };
  void Unlink(Node* node);

  int32_t count_ = 0;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  Node* cursor_ = nullptr;
};

// Splits texts into tokens kept as owned copies, and reads them back in order.
class tvCStringTokenizer {
 public:
  tvCStringTokenizer() = default;
  tvCStringTokenizer(const tvCStringTokenizer&) = delete;
  tvCStringTokenizer& operator=(const tvCStringTokenizer&) = delete;
  ~tvCStringTokenizer() { FreeTokens(); }

  // Every maximal run of bytes other than the separator becomes a token; empty runs never do.
  void Split(const char* text, char separator);
  bool HasMoreTokens() const { return cursor_ < tokens_.GetCount(); }
  // The token at the cursor (null past the end); the cursor then advances.
  const char* NextToken();
  int32_t GetCount() const { return tokens_.GetCount(); }

 private:
  void FreeTokens();

  tvCPtrList tokens_;
  int32_t cursor_ = 0;
};
