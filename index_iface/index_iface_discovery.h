// Discovery of the index server that serves a file server, through the management server.
#pragma once

#include <string>

// Asks for the client properties of client_id: fills sync_user and, through get_cloud_id, the index
// server's cloud id and kind. 0 on success, -1 on failure.
int get_index_cloud_id(int client_id, std::string& sync_user, int& cloud_id, bool& is_solr_cloud);
// Asks for the index server entry of an analytics client. 0 or -1.
int get_cloud_id(int analytics_client_id, int& cloud_id, bool& is_solr_cloud);
