# Data preparation steps of worksheet sales: an Airflow job for pandas.
# Exported for ann on 2026-01-01.
# It runs sales_pandas.run(); keep that module beside this file in the DAG folder.
#
# Settings of the cloud node the code was exported on:
#   region_name: 'eu-west-1'
#   instance_type_name: 't3.large'
#   disk_size: 10
#   instance_name: 'node 1'

from datetime import datetime

from airflow import DAG
from airflow.operators.python import PythonOperator

from sales_pandas import run


def run_data_prep():
    """Runs the data preparation steps."""
    df = run()
    print(df.head())


with DAG(
    dag_id='sales_prep',
    default_args={"owner": 'ann'},
    start_date=datetime(2024, 1, 1),
    schedule=None,
    catchup=False,
) as dag:
    PythonOperator(task_id="run_data_prep", python_callable=run_data_prep)
