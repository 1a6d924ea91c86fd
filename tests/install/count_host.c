/* A host of the installed counting library: one track down through a door. */
#include <stdio.h>
#include <pelmora_counting.h>

/* Counts one track over two frames, each bracketed by begin and end, as its 20x20 box moves from y
   90 to 130 past the line at y 120, then prints both totals. */
int main(void) {
    char why[128];
    pelmora_counter *c = pelmora_counter_create();
    if (!c || pelmora_counter_add_definition(c, PELMORA_COUNT_LINE, "door=0,120,320,120", why, sizeof why) != 0) {
        /* The buffer is read only if the counter exists, since otherwise nothing has filled it. */
        fprintf(stderr, "count_host: %s\n", c ? why : "out of memory");
        return 1;
    }
    for (int f = 0; f < 2; ++f) {
        pelmora_counter_begin(c, f * 40000000LL);
        pelmora_counter_update(c, 1, 150, 90 + 40 * f, 20, 20);
        pelmora_counter_end(c);
    }
    printf("%s: %lld in, %lld out\n", pelmora_counter_line_name(c, 0),
           (long long)pelmora_counter_line_count(c, 0, PELMORA_COUNT_IN),
           (long long)pelmora_counter_line_count(c, 0, PELMORA_COUNT_OUT));
    pelmora_counter_delete(c);
    return 0;
}
