/* Where a test program leaves its results for the host test: a block of words at the
   start of EWRAM (the first 4 KiB are kept out of the link), with a done word written last. */
#ifndef VANTLE_TEST_RESULTS_H
#define VANTLE_TEST_RESULTS_H

#define RESULT_BASE ((volatile unsigned int*)0x02000000)
#define RESULT_DONE_MAGIC 0x454E4F44u /* "DONE" */

static inline void result_store(unsigned index, unsigned value) { RESULT_BASE[1 + index] = value; }
static inline void result_done(void) { RESULT_BASE[0] = RESULT_DONE_MAGIC; }

#endif
