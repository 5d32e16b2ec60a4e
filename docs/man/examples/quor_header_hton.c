/* What the conversion helpers do to a header, shown byte by byte. */
#include <stdio.h>
#include <string.h>

#include <quor.h>

static void show(const char *name, const unsigned char *bytes, int count)
{
    printf("%-6s", name);
    for (int i = 0; i < count; ++i)
        printf(" %02x", bytes[i]);
    printf("\n");
}

int main(void)
{
    quor_message_header_t hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.cmd = 0x0102;
    hdr.src = 1;
    hdr.dst = 2;
    hdr.len = 5;
    hdr.magic = QUOR_MESSAGE_MAGIC;

    quor_header_hton(&hdr); /* now in wire order, on any host */
    const unsigned char *wire = (const unsigned char *)&hdr;
    show("cmd", wire + 0, 2);
    show("len", wire + 20, 4);
    show("magic", wire + 36, 4);

    quor_header_ntoh(&hdr); /* back to host order */
    quor_swap_src_dst(&hdr);
    printf("cmd 0x%04x, src %u, dst %u, len %u\n", hdr.cmd, hdr.src, hdr.dst, (unsigned)hdr.len);
    return 0;
}
