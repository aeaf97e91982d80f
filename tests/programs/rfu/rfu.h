/* The wireless program's values and result layout, shared with the host test.
   Both consoles: word 0 the role (1 host, 0 searcher), 1 the answer to the last login word,
   2-3 the 0x12 reply header and word. Then, by role (RFU_HOST_* and RFU_CHILD_* below). */
#ifndef VANTLE_RFU_PROGRAM_H
#define VANTLE_RFU_PROGRAM_H

/* The key that makes a console the host: A. */
#define RFU_HOST_KEY 0x0001u

#define RFU_SYSTEM_CONFIG 0x0000003Cu /* time-out 60 frames, four children */
#define RFU_GAME_CONFIG(k) (0x51454C00u + 0x11u * (k)) /* six words */
#define RFU_HOST_BYTES 87
#define RFU_CHILD_BYTES 16
#define RFU_HOST_BYTE(k) ((0x30u + 7u * (k)) & 0xFFu)
#define RFU_CHILD_BYTE(k) (0xC0u + (k))

#define RFU_ROLE 0
#define RFU_LOGIN 1
#define RFU_VERSION_HEADER 2
#define RFU_VERSION_WORD 3

/* The host: the reply headers of 0x16, 0x17, 0x19; 0x1A with the child joined (header, word);
   0x25; its event word and the answer to the acknowledgement; 0x26 (header, data header, the
   child's four words); 0x30; 0x1A after the disconnection (header only). */
#define RFU_HOST_CONFIG_HEADER 4
#define RFU_HOST_SYSTEM_HEADER 5
#define RFU_HOST_START_HEADER 6
#define RFU_HOST_CHILDREN_HEADER 7
#define RFU_HOST_CHILDREN_WORD 8
#define RFU_HOST_SEND_HEADER 9
#define RFU_HOST_EVENT 10
#define RFU_HOST_EVENT_ACK 11
#define RFU_HOST_READ_HEADER 12
#define RFU_HOST_READ_WORDS 13 /* five: the data header, then the bytes */
#define RFU_HOST_DISCONNECT_HEADER 18
#define RFU_HOST_AFTER_HEADER 19
#define RFU_HOST_WORDS 20

/* The searcher: 0x1C; 0x1D (header, the entry word, six configuration words); 0x1F; 0x20
   (header, word); 0x24; 0x27; the event and the answer to its acknowledgement; 0x26 (header,
   length, 22 data words); 0x27; the disconnection event and its answer; 0x20 again. */
#define RFU_CHILD_SEARCH_HEADER 4
#define RFU_CHILD_LIST_HEADER 5
#define RFU_CHILD_LIST_WORDS 6 /* seven */
#define RFU_CHILD_CONNECT_HEADER 13
#define RFU_CHILD_STATUS_HEADER 14
#define RFU_CHILD_STATUS_WORD 15
#define RFU_CHILD_SEND_HEADER 16
#define RFU_CHILD_WAIT_HEADER 17
#define RFU_CHILD_EVENT 18
#define RFU_CHILD_EVENT_ACK 19
#define RFU_CHILD_READ_HEADER 20
#define RFU_CHILD_READ_WORDS 21 /* 23: the length, then the bytes */
#define RFU_CHILD_WAIT2_HEADER 44
#define RFU_CHILD_LOST_EVENT 45
#define RFU_CHILD_LOST_ACK 46
#define RFU_CHILD_AFTER_HEADER 47
#define RFU_CHILD_AFTER_WORD 48
#define RFU_CHILD_WORDS 49

#define RFU_RESULT_WORDS 49

#endif
