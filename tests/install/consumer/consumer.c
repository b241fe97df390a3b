/* Uses the installed library through its public header only: calls that need no server. */
#include <quorvelin/quorvelin_client.h>
#include <stdio.h>
#include <string.h>

/* The exit code carries the verdict: 0 if every check held, otherwise 1. */
int main(void) {
    static const char expected[] = "incompatible server Vesk 0 namespace; expected namespace ID 1";
    QuorvelinNativeResult* result = quorvelin_client_result_incompatible_server();
    const uint8_t* data = quorvelin_client_result_data(result);
    size_t length = quorvelin_client_result_data_length(result);
    /* The order matters: the length and the data pointer are checked before memcmp() reads through
       them. The length excludes the terminating NUL, hence sizeof expected - 1. An error result
       has no client to take. */
    int ok = result != NULL &&
             quorvelin_client_result_status(result) == QUORVELIN_RESULT_STATUS_FAILED &&
             quorvelin_client_result_kind(result) == QUORVELIN_RESULT_KIND_ERROR &&
             quorvelin_client_result_error_category(result) == QUORVELIN_ERROR_CATEGORY_PROTOCOL &&
             length == sizeof expected - 1 && data != NULL && memcmp(data, expected, length) == 0 &&
             quorvelin_client_result_take_client(result) == NULL;
    quorvelin_client_result_free(result);
    /* The accessors must also accept a null result: it counts as failed and has no data. */
    ok = ok && quorvelin_client_result_status(NULL) == QUORVELIN_RESULT_STATUS_FAILED &&
         quorvelin_client_result_data(NULL) == NULL;
    printf("%s\n", ok ? "installed library works" : "installed library misbehaves");
    return ok ? 0 : 1;
}
