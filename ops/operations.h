#pragma once
// The operations of the loader: for each, the request it sends, the budget
// of that request and the log sentences of its outcome, in one table that
// every front end and the benchmarks read (ops/operations.def). Nothing else
// spells a budget or a sentence.
#include <cstddef>
#include <cstdint>

#include "protocol/commands.h"

/// What a front end asks of the board.
enum class Operation : uint8_t {
#define OPERATION(id, ...) id,
#define SETTING(name, value)
#define SENTENCE(name, text)
#include "ops/operations.def"
#undef SENTENCE
#undef SETTING
#undef OPERATION
};

#define OPERATION(...)
#define SETTING(name, value) constexpr uint32_t name = value;
#define SENTENCE(name, text) constexpr const char* name = text;
#include "ops/operations.def"
#undef SENTENCE
#undef SETTING
#undef OPERATION

/// One row of the table.
struct COperation {
  Operation id;
  const char* szName;           ///< for logs and JSON, e.g. "erase"
  uint8_t nCommand;             ///< the request's command code
  uint16_t nSends;              ///< sends, the first included
  uint16_t nIntervalMs;         ///< milliseconds between sends
  const char* szFirstSentence;  ///< logged before the success sentence, or nullptr
  const char* szSuccess;        ///< the reply's sentence (the version's takes its two bytes)
  const char* szRefusal;        ///< the sentence of a reply that says no, or nullptr
  const char* szTimeout;        ///< the sentence when the sends ran out, or nullptr
};

constexpr COperation OPERATIONS[] = {
#define OPERATION(id, name, command, sends, interval, first, success, refusal, timeout) \
  {Operation::id, name, command, sends, interval, first, success, refusal, timeout},
#define SETTING(name, value)
#define SENTENCE(name, text)
#include "ops/operations.def"
#undef SENTENCE
#undef SETTING
#undef OPERATION
};

/// The row of `op`.
constexpr const COperation& OperationOf(Operation op) { return OPERATIONS[static_cast<size_t>(op)]; }

/// The steps of the dialog's Program button: erase, program, verify.
constexpr Operation FULL_RUN[] = {Operation::FULL_RUN_ERASE, Operation::FULL_RUN_PROGRAM, Operation::FULL_RUN_VERIFY};
