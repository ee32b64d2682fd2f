// Internal to the host proxies: the steps every proxy shares around its own records.
#pragma once

#include "hostbridge/hostbridge.h"
#include "hostbridge/marshal.h"

// One proxied call: the request being built, the reply block and its reader.
struct HostExchange {
  MarshalRequest request;
  uint8_t* reply;
  uint32_t replyLength;
  MarshalReply in;
};

// Allocates the request buffer; 0 when it cannot be had (the exchange then holds nothing).
int HostExchangeBegin(HostExchange* exchange);

// Finishes the request with `functionId`, carries it to the host and checks the reply's
// function header; the header's error code becomes the thread's last-error value.
int HostExchangeRun(HostExchange* exchange, uint32_t functionId);

// Reads the result record (a 32-bit value; a null marker fails).
int HostExchangeResult(HostExchange* exchange, uint32_t* result);

// Frees the request and the reply, whatever happened.
void HostExchangeEnd(HostExchange* exchange);
