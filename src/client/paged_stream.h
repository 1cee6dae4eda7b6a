#pragma once

// The page loop shared by the paged listings (ListTree, ListChanges, ListRefs): nothing is sent
// before the first `next`; each page is one unary call with its own retry schedule; the items of
// a page are handed out one per `next`; a non-empty `next_page_token` asks for the next page, an
// empty one ends the stream; a page that fails for good is handed out as the last item.
//
// A stream is owned and polled by one thread at a time; it holds its own `CallTarget`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "client/call.h"
#include "tulv/vcs.pb.h"

namespace tulv::client {

template <class Request, class Response, class Item>
class PagedStream {
 public:
  using ItemsOf = google::protobuf::RepeatedPtrField<Item>* (*)(Response&);
  using PageOf = vcs::PageRequest* (*)(Request&);

  // `prototype` holds the listing's fixed fields; each attempt sends a copy of it with the page
  // request of the current page.
  PagedStream(CallTarget target, const RpcMethod& method, Request prototype, PageOf page_of,
              ItemsOf items_of, std::uint32_t page_size = 0)
      : target_(std::move(target)),
        method_(&method),
        prototype_(std::move(prototype)),
        page_of_(page_of),
        items_of_(items_of),
        page_size_(page_size) {}

  // The next item, an error (after which the stream ends), or nothing at the end.
  std::optional<std::expected<Item, VcsError>> next() {
    for (;;) {
      if (ended_) return std::nullopt;
      if (have_page_) {
        auto* items = items_of_(page_);
        if (index_ < items->size()) return std::move(*items->Mutable(index_++));
        have_page_ = false;
        if (next_token_.empty()) {
          ended_ = true;
          return std::nullopt;
        }
        sent_tokens_.insert(page_token_);
        if (sent_tokens_.contains(next_token_)) {
          // Asking again with a token already sent would list the same pages for ever.
          ended_ = true;
          return std::unexpected(VcsError::grpc(grpc::StatusCode::INTERNAL,
                                                "listing page token repeats one already sent"));
        }
        page_token_ = std::move(next_token_);
        next_token_.clear();
      }
      auto page = unary_call<Response>(target_, *method_, [this] {
        Request request = prototype_;
        vcs::PageRequest* page = page_of_(request);
        page->set_page_size(page_size_);
        page->set_page_token(page_token_);
        return request;
      });
      ++pages_requested_;
      if (!page) {
        ended_ = true;
        return std::unexpected(std::move(page.error()));
      }
      page_ = std::move(*page);
      next_token_ = std::move(*page_.mutable_next_page_token());
      index_ = 0;
      have_page_ = true;
    }
  }

  // Page requests completed so far (successful or not).
  std::uint64_t pages_requested() const { return pages_requested_; }

 private:
  CallTarget target_;
  const RpcMethod* method_;  // owned by target_.methods
  Request prototype_;
  PageOf page_of_;
  ItemsOf items_of_;
  std::uint32_t page_size_;
  std::string page_token_;
  std::unordered_set<std::string> sent_tokens_;  // every page token sent, the first (empty) too
  std::string next_token_;
  Response page_;
  int index_ = 0;
  bool have_page_ = false;
  bool ended_ = false;
  std::uint64_t pages_requested_ = 0;
};

}  // namespace tulv::client
