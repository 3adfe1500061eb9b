/* A driver written in C: loads the module, attaches, adds and finds a
 * connection and a bridge entry through the operation table, detaches. */
#include <stdio.h>
#include <string.h>

#include "engine/module.h"
#include "platform/hooks.h"
#include "platform/model.h"
#include "platform/osl.h"
#include "vok/vok.h"

static int failures;

#define CHECK(cond)                                                                 \
    do {                                                                            \
        if (!(cond)) {                                                              \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                             \
        }                                                                           \
    } while (0)

static int detached;

static void on_detach(vok_t *vi, void *arg)
{
    (void)vi;
    detached = *(int *)arg;
}

int main(void)
{
    int token = 42;
    kernel_model_reset();
    CHECK(kmod_load(&vok_module) == 0);
    CHECK(vok_attach_fn != NULL);

    osl_t *osh = osl_attach("cdrv");
    vok_t *vi = vok_attach_fn(osh, "cdrv", NULL, on_detach, &token);
    CHECK(vi != NULL);
    if (!vi)
        return 1;

    vok_ipc_t conn;
    memset(&conn, 0, sizeof conn);
    conn.sip = 0x0a01a8c0u; /* 192.168.1.10, network order on a little-endian host */
    conn.dip = 0x0100000au;
    conn.sp = 0x0104u;
    conn.dp = 0x5000u;
    conn.proto = 6;
    conn.action = VOK_ACT_SNAT;
    CHECK(vi->fn.ipc_add(vi, &conn) == ZUTE_OK);
    vok_ipc_t *found = vi->fn.ipc_lkup(vi, conn.sip, conn.dip, conn.proto, conn.sp, conn.dp);
    CHECK(found != NULL && found->action == VOK_ACT_SNAT);
    CHECK(vi->fn.ipc_count(vi) == 1);

    vok_brc_t br;
    memset(&br, 0, sizeof br);
    static const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(br.ea, mac, sizeof mac);
    br.vid = 5;
    CHECK(vi->fn.brc_add(vi, &br) == ZUTE_OK);
    vok_brc_t *b = kvih->fn.brc_lkup(kvih, mac);
    CHECK(b != NULL && b->vid == 5);

    CHECK(vi->fn.ipc_delete(vi, conn.sip, conn.dip, conn.proto, conn.sp, conn.dp) == ZUTE_OK);
    CHECK(vi->fn.brc_delete(vi, mac) == ZUTE_OK);
    vi->fn.detach(vi);
    CHECK(detached == 42);

    kmod_unload(&vok_module);
    CHECK(kvih == NULL);
    CHECK(osl_detach(osh) == 0);
    CHECK(osl_total_blocks() == 0);
    if (failures)
        return 1;
    puts("c client: ok");
    return 0;
}
