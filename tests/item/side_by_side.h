// Drives an item that keeps its parts apart (a fresh line's, a series' metric) and an item made
// over the same data map at once through the same seeded calls, comparing every answer after
// every step, then their maps.
//
//   SideBySide drive{.reads = reads, .view = view, .type = DataType{"log"}};
//   drive.own_calls = 8;
//   drive.own = [](int op, Item& it, std::string& answer, Items& items) { ... };
//   drive.Run(lazy, eager, rng, "round 3");
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fq/base/format.h"
#include "fq/item/item.h"

namespace fq::item {

struct SideBySide {
  using Items = std::vector<std::unique_ptr<Item>>;
  // What every item answers (sizes, look-ups, getters, JSON), appended after each call.
  std::function<std::string(Item&)> reads;
  // The item's typed view, as the factory makes it.
  std::function<Result<std::unique_ptr<Item>>(Item&)> view;
  // The data type the calls set.
  DataType type;
  // The item type's own calls, numbered 0 to own_calls - 1; they may write `answer` and add
  // items to `items`.
  int own_calls = 0;
  std::function<void(int op, Item& it, std::string& answer, Items& items)> own;
  int steps = 8;

  // Eight calls every item answers, after the type's own.
  static constexpr int kSharedCalls = 8;

  void Run(Items& lazy, Items& eager, std::mt19937_64& rng, const std::string& what) const {
    std::string trace;
    for (int step = 0; step < steps; ++step) {
      const int op = static_cast<int>(rng() % static_cast<uint64_t>(own_calls + kSharedCalls));
      trace += Sprintf(" %d", op);
      SCOPED_TRACE(Sprintf("%s, steps%s", what, trace));
      std::string answers[2];
      for (int side = 0; side < 2; ++side) {
        Items& items = side == 0 ? lazy : eager;
        Item& it = *items.back();
        std::string& a = answers[side];
        if (op < own_calls) {
          own(op, it, a, items);
        } else {
          Shared(op - own_calls, it, a, items);
        }
        for (auto& each : items) a += "\n" + reads(*each);
      }
      ASSERT_EQ(answers[0], answers[1]);
    }
    for (size_t i = 0; i < lazy.size(); ++i) {
      ASSERT_EQ(lazy[i]->GetData() == nullptr, eager[i]->GetData() == nullptr) << what << trace;
      if (lazy[i]->GetData() != nullptr) {
        EXPECT_EQ(*lazy[i]->GetData(), *eager[i]->GetData());
      }
    }
  }

 private:
  void Shared(int op, Item& it, std::string& a, Items& items) const {
    switch (op) {
      case 0:
        items.push_back(it.DeepCopy());
        break;
      case 1:
        it.GiveUp();
        items.push_back(it.Keep());
        break;
      case 2: {
        auto made = view(it);
        a = made ? "view" : made.error().message();
        if (made) items.push_back(std::move(*made));
        break;
      }
      case 3:
        a = Sprintf("%v", it.GetData() != nullptr ? Value(*it.GetData()) : Value());
        break;
      case 4:
        it.SetFlag(kFlagIsShared, Value(true));
        break;
      case 5:
        it.SetDataType(type);
        break;
      case 6: {
        auto shared = it.SharedData();
        a = Sprintf("%d", shared ? shared->size() : 0);
        break;
      }
      default: {
        it.GiveUp();
        auto taken = it.TakeContentsApart();
        taken->Size().AddFull(fq::Size(3));
        items.push_back(std::move(taken));
        break;
      }
    }
  }
};

}  // namespace fq::item
