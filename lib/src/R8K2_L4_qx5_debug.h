// Layer 4 of the CAN stack: addressed single-frame and multi-frame messages between the loader
// and one node on 29-bit identifiers 0x1B000000 + PF x 0x10000 + destination x 0x100 + source,
// the loader's own source address, and a parallel read of small memory items from many nodes.
//
// A request uses an even PF, the node's answer an odd one; PF 0xFF is a negative acknowledgement
// (NACK). Node addresses are 1..253. Every receive waits at most 1500 ms (the read loop timer of
// layer 3) and only takes frames from the named node to the loader's own address.
#ifndef R8K2_L4_QX5_DEBUG_H
#define R8K2_L4_QX5_DEBUG_H

#include <stdint.h>

#include "R8K2_support_functions.h"

#define R8K2_L4_ID_BASE 0x1B000000u
#define R8K2_L4_PF_NACK 0xFFu
#define R8K2_L4_NODE_MIN 1u
#define R8K2_L4_NODE_MAX 253u
// Longest multi-frame message: a first frame of 4 bytes and 255 frames of 7.
#define R8K2_L4_MULTI_MAX_LENGTH 1789u
// Deadline of every receive, per frame.
#define R8K2_L4_RECEIVE_TIMEOUT_MS 1500u

// One item of a parallel read.
typedef struct {
    uint32_t node;          // destination address
    uint32_t memory_class;  // memory class code of the debug protocol
    uint32_t offset;        // 24 bits are sent
    uint32_t length;        // bytes to read, 1..4
    uint8_t value[4];       // the bytes read, zero beyond length
    int32_t result;         // -1 pending, 0 answered, -66 refused by NACK
} R8K2_L4_CAN_transaction;

// Identifier of a layer-4 frame.
uint32_t R8K2_L4_MakeCOBID(unsigned pf, unsigned destination, unsigned source);

// The loader's source address, read from the CAN configuration file the first time (default 18).
unsigned R8K2_L4_GetSAMaster(void);
// Makes source_address (1..253, else -64) the loader's address and stores it in the CAN
// configuration file beside the file's bit rate. -112 when the file cannot be written (the address
// is then left as it was).
R8K2_ERR_t R8K2_L4_SetSAMaster(unsigned source_address);

// Sends one frame with pf (even, 0..0xFE) and dlc (0..8) bytes to DA_slave.
// -64 address, -65 pf, -70 dlc, -3 data null with dlc > 0; layer-2 errors as they come.
R8K2_ERR_t R8K2_L4_SendMsgSingle(unsigned DA_slave, unsigned pf, const uint8_t *data, unsigned dlc);

// Receives one frame with pf (odd, up to 0xFF) from SA_slave: its DLC goes to *dlc and at most
// buflen of its bytes to buffer. A NACK from that node ends the wait with -66 (its bytes are
// delivered the same way). -1 nothing within 1500 ms; -64 address; -65 pf; -3 null pointer.
R8K2_ERR_t R8K2_L4_RcvMsgSingle(unsigned SA_slave, unsigned pf, uint8_t *buffer, unsigned buflen, unsigned *dlc);
// The same for the answer to one request: a frame with pf whose first echo_length bytes differ
// from echo (a late answer to an earlier request) is not it and is skipped; the 1500 ms cover
// the whole wait.
R8K2_ERR_t R8K2_L4_RcvMsgSingleEcho(unsigned SA_slave, unsigned pf, const uint8_t *echo, unsigned echo_length,
                                    uint8_t *buffer, unsigned buflen, unsigned *dlc);

// Sends length (0..1789) bytes as (length + 9) / 7 frames back to back: a first frame
// [0, frame count (256 as 0), length low, length high, up to 4 bytes] and frames
// [sequence, up to 7 bytes]. -64, -65, -70 length, -3 data null with length > 0; the first send error.
R8K2_ERR_t R8K2_L4_SendMsgMulti(unsigned DA_slave, unsigned pf, const uint8_t *data, unsigned length);

// Receives a multi-frame message from SA_slave into buffer (buflen up to 1789); *length counts the
// bytes stored. Each frame has its own 1500 ms. -1 silence, -66 NACK, -69 a frame out of sequence,
// -71 more bytes than buflen (nothing is written past it); -64, -65, -70 buflen, -3 null pointer.
R8K2_ERR_t R8K2_L4_RcvMsgMulti(unsigned SA_slave, unsigned pf, uint8_t *buffer, unsigned buflen, unsigned *length);

// Sends a read request (PF 4) for every transaction, pausing 2500 / bit rate ms after every ten,
// then collects the answers (PF 5) and NACKs for 1500 ms or until each item is settled.
// Returns 0 once the answer phase is over, answered or not (see each result); -3 null
// transactions, -64 a node, -70 a length or offset, -81 a memory class above 255 (checked before
// anything is sent); filter, clean and send errors as they come.
R8K2_ERR_t R8K2_L4_SendReceiveParallel(unsigned count, R8K2_L4_CAN_transaction *transactions);

#endif
