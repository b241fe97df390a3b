/* Protected values: the native C interface with a keyring.
 *
 *   protected HOST:PORT CA_FILE
 *
 * A keyring holds an item-ID root key and value keys, each with an ID. New values are
 * sealed with the active key under the connection's profile (Robust: AES-256-GCM-SIV;
 * Compact: AES-256-SIV); any key of the ring opens the values it sealed, so keys can be
 * rotated without rewriting data. Real keys come from a secret store, never from source. */
#include <quorvelin/quorvelin_client.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TEXT(s) (const uint8_t*)(s), strlen(s)

static uint8_t* read_file(const char* path, size_t* length) {
    FILE* file = fopen(path, "rb");
    if (!file)
        return NULL;
    uint8_t* bytes = malloc(1 << 20);
    *length = bytes ? fread(bytes, 1, 1 << 20, file) : 0;
    fclose(file);
    return bytes;
}

/* Connects with both value keys, key 2 active, under `profile` (1 Robust, 2 Compact). */
static QuorvelinNativeClient* connect_with_keyring(const char* address, const uint8_t* ca,
                                                   size_t ca_length, uint32_t profile) {
    static const uint8_t item_id_root[32] = {1, 2, 3, 4, 5, 6, 7, 8};
    static const uint8_t old_key[32] = {0x11, 0x22, 0x33};
    static const uint8_t new_key[32] = {0x44, 0x55, 0x66};
    QuorvelinNativeValueKey keys[2] = {{1, old_key, 32}, {2, new_key, 32}};

    QuorvelinNativeConnectOptions base = {0};
    base.address = (const uint8_t*)address;
    base.address_len = strlen(address);
    base.server_name = (const uint8_t*)"localhost";
    base.server_name_len = strlen("localhost");
    base.certificate = ca;
    base.certificate_len = ca_length;
    base.connect_timeout_ms = 5000;
    base.request_timeout_ms = 5000;

    QuorvelinKeyringOptions keyring = {0};
    keyring.version = QUORVELIN_KEYRING_OPTIONS_VERSION;
    keyring.base_options = &base;
    keyring.item_id_root_key = item_id_root;
    keyring.item_id_root_key_len = sizeof item_id_root;
    keyring.value_keys = keys;
    keyring.value_keys_len = 2;
    keyring.active_value_key_id = 2;
    keyring.encryption_profile = profile;

    QuorvelinNativeResult* result = quorvelin_client_connect_with_keyring_options(&keyring);
    QuorvelinNativeClient* client = quorvelin_client_result_take_client(result);
    if (!client)
        printf("connect failed: %.*s\n", (int)quorvelin_client_result_data_length(result),
               (const char*)quorvelin_client_result_data(result));
    quorvelin_client_result_free(result);
    return client;
}

/* Runs one typed call with a text key and prints its outcome; 0 when the status is `expected`. */
static int step(const char* label, QuorvelinNativeResult* result, uint32_t expected) {
    uint32_t status = quorvelin_client_result_status(result);
    printf("%-40s status %u kind %2u  %.*s\n", label, status, quorvelin_client_result_kind(result),
           (int)quorvelin_client_result_data_length(result),
           quorvelin_client_result_data(result) ? (const char*)quorvelin_client_result_data(result)
                                                : "");
    quorvelin_client_result_free(result);
    return status != expected;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: protected HOST:PORT CA_FILE\n");
        return 2;
    }
    size_t ca_length = 0;
    uint8_t* ca = read_file(argv[2], &ca_length);
    if (!ca) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    QuorvelinNativeClient* robust = connect_with_keyring(argv[1], ca, ca_length, 1);
    QuorvelinNativeClient* compact = connect_with_keyring(argv[1], ca, ca_length, 2);
    free(ca);
    if (!robust || !compact) {
        quorvelin_client_free(robust);
        quorvelin_client_free(compact);
        return 1;
    }
    int failures = 0;
    const uint8_t op_set = QUORVELIN_OPERATION_SET, op_get = QUORVELIN_OPERATION_GET;

    failures +=
        step("Robust: set \"card\"",
             quorvelin_client_execute_typed(robust, op_set, QUORVELIN_KEY_SPEC_TEXT, TEXT("card"),
                                            TEXT("4111 1111 1111 1111"), 0, 0, 0),
             2);
    failures +=
        step("Compact: set \"note\"",
             quorvelin_client_execute_typed(compact, op_set, QUORVELIN_KEY_SPEC_TEXT, TEXT("note"),
                                            TEXT("sealed deterministically"), 0, 0, 0),
             2);
    /* Both clients share the keyring, so each opens what the other sealed. */
    failures += step("Compact: get \"card\" (sealed Robust)",
                     quorvelin_client_execute_typed(compact, op_get, QUORVELIN_KEY_SPEC_TEXT,
                                                    TEXT("card"), NULL, 0, 0, 0, 0),
                     0);
    failures += step("Robust: get \"note\" (sealed Compact)",
                     quorvelin_client_execute_typed(robust, op_get, QUORVELIN_KEY_SPEC_TEXT,
                                                    TEXT("note"), NULL, 0, 0, 0, 0),
                     0);

    quorvelin_client_free(robust);
    quorvelin_client_free(compact);
    printf("protected: %s\n", failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
